#include "out.hpp"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "json.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace quarn {
namespace out {
namespace {

std::string g_stdout_buf;
std::string g_out_of_memory_report = "error: out of memory\n";

}  // namespace

[[noreturn]] void fail_write(const char* stream, int err) {
    std::string msg = "failed printing to ";
    msg += stream;
    msg += ": ";
    msg += std::strerror(err);
    msg += "\n";
    (void)write_all(2, msg);
    std::_Exit(1);
}

void init() { std::signal(SIGPIPE, SIG_IGN); }

void flush_stdout() {
    if (g_stdout_buf.empty()) return;
    int err = write_all(1, g_stdout_buf);
    g_stdout_buf.clear();
    if (err) fail_write("stdout", err);
}

bool try_flush_stdout() {
    int err = write_all(1, g_stdout_buf);
    g_stdout_buf.clear();
    return err == 0;
}

void write_stdout(std::string_view text) {
    auto nl = text.rfind('\n');
    if (nl == std::string_view::npos) {
        g_stdout_buf.append(text);
        return;
    }
    g_stdout_buf.append(text.substr(0, nl + 1));
    flush_stdout();
    g_stdout_buf.append(text.substr(nl + 1));
}

void write_stderr(std::string_view text) {
    if (int err = write_all(2, text)) fail_write("stderr", err);
}

[[noreturn]] void exit_process(int status) {
    flush_stdout();
    std::exit(status);
}

[[noreturn]] void exit_out_of_memory() {
    (void)write_all(1, g_stdout_buf);
    (void)write_all(2, g_out_of_memory_report);
    std::_Exit(static_cast<int>(ErrorKind::Failure));
}

}  // namespace out

std::string_view error_code(ErrorKind kind) {
    static constexpr std::string_view codes[] = {
        "ok", "failure", "usage", "auth", "not_found",
        "conflict", "deploy_failed", "timeout", "network", "budget_exhausted",
    };
    auto i = static_cast<std::size_t>(kind);
    return i < std::size(codes) ? codes[i] : "failure";
}

void print_human(const OutputContext& ctx, std::string_view text) {
    if (ctx.json) return;
    std::string line = escape_controls(text, true);
    line.push_back('\n');
    out::write_stdout(line);
}

void emit_event(const OutputContext& ctx, std::string_view human, JsonValue data) {
    if (!ctx.json) {
        std::string line = escape_controls(human, true);
        line.push_back('\n');
        out::write_stdout(line);
        return;
    }
    JsonValue ev = JsonValue::object();
    ev["data"] = std::move(data);
    ev["event"] = ctx.command;
    out::write_stdout(dump_json(ev) + "\n");
}

void emit_ok(const OutputContext& ctx, JsonValue data) {
    if (!ctx.json) return;
    JsonValue env = JsonValue::object();
    env["command"] = ctx.command;
    env["data"] = std::move(data);
    env["ok"] = true;
    out::write_stdout(dump_json(env) + "\n");
}

namespace {

std::string error_report(const OutputContext& ctx, const CliError& err) {
    if (!ctx.json) return "error: " + escape_controls(err.message, err.lines) + "\n";
    JsonValue env = JsonValue::object();
    env["command"] = ctx.command;
    env["error"] = {{"code", std::string(error_code(err.kind))}, {"message", err.message}};
    env["ok"] = false;
    return dump_json(env) + "\n";
}

}  // namespace

void report_error(const OutputContext& ctx, const CliError& err) { out::write_stderr(error_report(ctx, err)); }

namespace out {

void prepare_out_of_memory_report(const OutputContext& ctx) {
    g_out_of_memory_report = error_report(ctx, CliError{"out of memory", ErrorKind::Failure});
}

}  // namespace out

}  // namespace quarn
