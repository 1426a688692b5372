// Output layer: human lines, JSON envelopes and NDJSON events, the failure report,
// and the checked, line-buffered writes that every byte of output goes through.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "json.hpp"

namespace quarn {

enum class ErrorKind : std::int32_t {
    Ok = 0,
    Failure = 1,
    Usage = 2,
    Auth = 3,
    NotFound = 4,
    Conflict = 5,
    DeployFailed = 6,
    Timeout = 7,
    Network = 8,
    BudgetExhausted = 9,
};

// "ok", "failure", "usage", … indexed by the kind's number.
std::string_view error_code(ErrorKind kind);

struct CliError {
    std::string message;
    ErrorKind kind = ErrorKind::Failure;
    // The message is a multi-line text of our own (the TOML report): human mode keeps its
    // line ends. Otherwise a line end in it, such as one in a server's detail, is escaped.
    bool lines = false;
};

using CliResult = std::expected<void, CliError>;

inline std::unexpected<CliError> cli_error(ErrorKind kind, std::string message) {
    return std::unexpected(CliError{std::move(message), kind});
}

struct OutputContext {
    std::string command;  // dotted command name, e.g. "app.logs.stats"
    bool json = false;
};

// In human mode, control characters in the text are written as visible escapes
// (escape_controls), line ends excepted; a value from outside that must stay on one line
// is escaped whole by the caller where it enters the text. --json output is unchanged.
void print_human(const OutputContext& ctx, std::string_view text);
void emit_event(const OutputContext& ctx, std::string_view human, JsonValue data);
void emit_ok(const OutputContext& ctx, JsonValue data);
void report_error(const OutputContext& ctx, const CliError& err);

namespace out {

// Raw writes for commands that print output of their own (rows, scripts, the skill).
// stdout is flushed at every line end; stderr is written at once. A failed write
// reports "failed printing to …" and ends the process with a non-zero status.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);
void flush_stdout();
// Flushes stdout and reports a failure instead of ending the process; unsent text is dropped.
bool try_flush_stdout();

// Reports "failed printing to STREAM: …" as far as stderr takes it and ends the process
// with a non-zero status: for a caller that writes on its own (the console) and has cleaned up
// after its write failed with the error number `err`.
[[noreturn]] void fail_write(const char* stream, int err);

// Flushes stdout and ends the process with `status`.
[[noreturn]] void exit_process(int status);

// The failure report of memory running out (kind 1, "out of memory"), made ahead for the
// command of `ctx` so that giving it needs no memory; until then, the human one.
void prepare_out_of_memory_report(const OutputContext& ctx);
// Writes pending stdout text and that report without allocating, and ends the process with 1.
[[noreturn]] void exit_out_of_memory();

// Ignores SIGPIPE for the whole process; called first thing by main.
void init();

}  // namespace out
}  // namespace quarn
