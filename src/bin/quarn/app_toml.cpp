/*
 * Reads and writes app.toml. parse_app_toml parses the text with the toml library; Mapper then
 * walks the root table in document order, copying each known key into an AppToml after a type
 * check and skipping unknown keys. The first type error stops the walk and is reported at the
 * node's position. load_app_toml reads the file from the current directory and wraps failures as
 * CliError, and lenient_app_toml turns any failure into nullopt. serialize_app_toml goes the other
 * way through Writer, which appends TOML lines and keeps the first invalid UTF-8 name or value for
 * finish to report.
 */
#include "app_toml.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "toml.hpp"
#include "util/file.hpp"
#include "util/utf8.hpp"

namespace quarn {
namespace {

using Step = std::expected<void, std::string>;

// A bare key is non-empty and uses only ASCII letters, digits, '-' and '_'. So DB_URL is written
// bare, while my.key or an empty name is quoted.
bool is_bare_key(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    });
}

// A TOML basic string: double quotes, the short escapes, \u00XX for other control characters.
std::string quote(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (const char c : text) {
        // The byte is compared unsigned, so bytes of 0x80 and above fall outside the control range
        // and are copied unchanged.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (u < 0x20 || u == 0x7F) {
                    out += "\\u00";
                    out += kHex[u >> 4];
                    out += kHex[u & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::string key_text(std::string_view name) { return is_bare_key(name) ? std::string(name) : quote(name); }

std::string format_float(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    // std::to_chars without a format gives the shortest text that reads back to the same double.
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    std::string out(buf, res.ptr);
    // Text made only of digits and a sign would read back as an integer, so .0 is appended: 3
    // becomes 3.0, while 2.5 and 1e+20 are kept as they are.
    if (out.find_first_not_of("-0123456789") == std::string::npos) out += ".0";
    return out;
}

// Maps a parsed document onto AppToml, visiting keys in document order.
class Mapper {
public:
    explicit Mapper(std::string_view text) : text_(text) {}

    std::expected<AppToml, std::string> map(const toml::Table& root) {
        AppToml doc;
        bool seen_app = false;
        // Keys are handled in the order the document lists them, so the error reported is that of
        // the earliest bad key.
        for (std::size_t i = 0; i < root.size(); ++i) {
            const toml::Item item = root[i];
            const std::string_view name = item.key;
            const toml::Node& node = item.value;
            // A default-constructed Step holds success, so top-level keys not matched below are
            // skipped without error.
            Step step;
            if (name == "app") {
                step = text(node, doc.app);
                seen_app = true;
            } else if (name == "project") {
                step = optional_text(node, doc.project);
            } else if (name == "kind") {
                step = text(node, doc.kind);
            } else if (name == "deploy") {
                // Strings such as "struct DeployTable" are the expected-type text shown when the
                // value is not a table.
                step = table(node, "struct DeployTable", [&](std::string_view key, const toml::Node& value) {
                    return key == "image" ? optional_text(value, doc.deploy.image) : Step{};
                });
            } else if (name == "http") {
                step = table(node, "struct HttpTable", [&](std::string_view key, const toml::Node& value) {
                    if (key == "port") return integer(value, doc.http.port);
                    if (key != "checks") return Step{};
                    auto& checks = doc.http.checks;
                    return table(value, "struct HttpChecks", [&](std::string_view k, const toml::Node& v) {
                        if (k == "path") return optional_text(v, checks.path);
                        if (k == "interval") return optional_text(v, checks.interval);
                        if (k == "timeout") return optional_text(v, checks.timeout);
                        return Step{};
                    });
                });
            } else if (name == "env") {
                // Each env value must be a string; insert_or_assign lets a later entry for the
                // same name replace an earlier one.
                step = table(node, "a map", [&](std::string_view key, const toml::Node& value) {
                    std::string v;
                    auto s = text(value, v);
                    if (s) doc.env.insert_or_assign(std::string(key), std::move(v));
                    return s;
                });
            } else if (name == "scale") {
                step = table(node, "struct ScaleTable", [&](std::string_view key, const toml::Node& value) {
                    if (key == "replicas") return integer(value, doc.scale.replicas);
                    if (key == "size") return optional_text(value, doc.scale.size);
                    return Step{};
                });
            } else if (name == "network") {
                step = table(node, "struct NetworkTable", [&](std::string_view key, const toml::Node& value) {
                    if (key == "network") return optional_text(value, doc.network.network);
                    if (key == "security_groups") return list(value, doc.network.security_groups);
                    return Step{};
                });
            } else if (name == "cron") {
                step = table(node, "struct CronTable", [&](std::string_view key, const toml::Node& value) {
                    if (key == "schedule") return optional_text(value, doc.cron.schedule);
                    if (key == "command") return list(value, doc.cron.command);
                    return Step{};
                });
            } else if (name == "static") {
                step = table(node, "struct StaticTable", [&](std::string_view key, const toml::Node& value) {
                    if (key == "dir") return optional_text(value, doc.static_.dir);
                    if (key == "spa") return boolean(value, doc.static_.spa);
                    if (key == "not_found") return optional_text(value, doc.static_.not_found);
                    if (key == "immutable") return list(value, doc.static_.immutable);
                    return Step{};
                });
            }
            if (!step) return std::unexpected(std::move(step.error()));
        }
        // Only app is required; project, kind and every table may be absent, leaving AppToml's own
        // defaults.
        if (!seen_app) return std::unexpected(std::string("missing field `app`\n"));
        return doc;
    }

private:
    // Names the actual value for a type error, e.g. integer `8080` or string "x". The four
    // datetime kinds fall through to their source text.
    static std::string describe(const toml::Node& node) {
        switch (node.type()) {
            case toml::Type::Integer: return "integer `" + std::to_string(node.integer()) + "`";
            case toml::Type::Float: return "floating point `" + format_float(node.floating()) + "`";
            case toml::Type::Boolean: return std::string("boolean `") + (node.boolean() ? "true" : "false") + "`";
            case toml::Type::String: return "string " + quote(node.string());
            case toml::Type::Array: return "sequence";
            case toml::Type::Table: return "map";
            case toml::Type::OffsetDateTime:
            case toml::Type::LocalDateTime:
            case toml::Type::LocalDate:
            case toml::Type::LocalTime: break;
        }
        return "datetime `" + std::string(node.source()) + "`";
    }

    // The message is placed at the node's position within text_, which must be the text the nodes
    // were parsed from.
    std::unexpected<std::string> invalid(const toml::Node& node, std::string_view expected) const {
        return std::unexpected(
            toml::report(text_, node.position(), "invalid type: " + describe(node) + ", expected " + std::string(expected)));
    }

    Step text(const toml::Node& node, std::string& out) const {
        if (node.type() != toml::Type::String) return invalid(node, "a string");
        out = node.string();
        return {};
    }

    // out is assigned only when the node is a string, so on failure any earlier value stays in
    // place.
    Step optional_text(const toml::Node& node, std::optional<std::string>& out) const {
        std::string value;
        if (auto step = text(node, value); !step) return step;
        out = std::move(value);
        return {};
    }

    Step integer(const toml::Node& node, std::optional<std::int64_t>& out) const {
        if (node.type() != toml::Type::Integer) return invalid(node, "i64");
        out = node.integer();
        return {};
    }

    Step boolean(const toml::Node& node, bool& out) const {
        if (node.type() != toml::Type::Boolean) return invalid(node, "a boolean");
        out = node.boolean();
        return {};
    }

    // Every element must be a string, and out is assigned only when all are. So ["a", 1] fails on
    // the second element and leaves out unchanged.
    Step list(const toml::Node& node, std::optional<std::vector<std::string>>& out) const {
        if (node.type() != toml::Type::Array) return invalid(node, "a sequence");
        const toml::Array arr = node.array();
        std::vector<std::string> values;
        for (std::size_t i = 0; i < arr.size(); ++i) {
            values.emplace_back();
            if (auto step = text(arr[i], values.back()); !step) return step;
        }
        out = std::move(values);
        return {};
    }

    template <typename OnKey>
    Step table(const toml::Node& node, std::string_view expected, OnKey&& on_key) const {
        if (node.type() != toml::Type::Table) return invalid(node, expected);
        const toml::Table t = node.table();
        for (std::size_t i = 0; i < t.size(); ++i) {
            const toml::Item item = t[i];
            if (auto step = on_key(item.key, item.value); !step) return step;
        }
        return {};
    }

    std::string_view text_;
};

// ---- writing ----

class Writer {
public:
    // The newline before each header leaves a blank line after the previous line, which always
    // ends in a newline.
    void header(std::string_view name) {
        out_ += "\n[";
        out_ += name;
        out_ += "]\n";
    }

    void string(std::string_view key, std::string_view value) { line(key, checked(key, value)); }

    void optional_string(std::string_view key, const std::optional<std::string>& value) {
        if (value) string(key, *value);
    }

    void integer(std::string_view key, const std::optional<std::int64_t>& value) {
        if (value) line(key, std::to_string(*value));
    }

    void boolean(std::string_view key, bool value) { line(key, value ? "true" : "false"); }

    void list(std::string_view key, const std::optional<std::vector<std::string>>& values) {
        if (!values) return;
        // Short lists stay on one line: none gives [] and one gives ["x"]. Two or more are written
        // one item per line, each followed by a comma.
        if (values->size() < 2) {
            line(key, values->empty() ? "[]" : "[" + checked(key, values->front()) + "]");
            return;
        }
        std::string text = "[\n";
        for (const auto& v : *values) text += "    " + checked(key, v) + ",\n";
        text += "]";
        line(key, text);
    }

    // Checks a key name rather than a value; only the first UTF-8 problem found is kept.
    void check(std::string_view key, std::string_view text) {
        if (error_.empty() && !is_valid_utf8(text)) error_ = "a name in `" + std::string(key) + "` is not valid UTF-8";
    }

    std::expected<std::string, std::string> finish() {
        if (!error_.empty()) return std::unexpected(error_);
        return std::move(out_);
    }

private:
    void line(std::string_view key, std::string_view value) {
        out_ += key;
        out_ += " = ";
        out_ += value;
        out_ += '\n';
    }

    // Records the first value that is not valid UTF-8 but still returns the quoted text, so
    // writing goes on and finish reports the error.
    std::string checked(std::string_view key, std::string_view value) {
        if (error_.empty() && !is_valid_utf8(value)) error_ = "the value of `" + std::string(key) + "` is not valid UTF-8";
        return quote(value);
    }

    std::string out_;
    std::string error_;
};

// Serves both when the file cannot be read and when its content is not valid UTF-8, so either case
// reads as no app.toml.
std::unexpected<CliError> not_found() {
    return cli_error(ErrorKind::NotFound,
                     "no " + std::string(kAppTomlFile) + " in the current directory (run `quarn app init`)");
}

}  // namespace

std::expected<AppToml, std::string> parse_app_toml(std::string_view text) {
    const auto parsed = toml::parse(text);
    // A parse error carries the toml library's own report text.
    if (!parsed) return std::unexpected(parsed.error().report);
    // The Mapper gets the parsed document's own text, so its error positions match the nodes it
    // checks.
    return Mapper(parsed->text()).map(parsed->root());
}

std::expected<AppToml, CliError> load_app_toml() {
    const std::string name(kAppTomlFile);
    auto file = read_file(name);
    if (!file) return not_found();
    const std::string& content = *file;
    if (!is_valid_utf8(content)) return not_found();
    auto doc = parse_app_toml(content);
    // Type and missing-field errors become Usage errors prefixed with the file name.
    if (!doc) return std::unexpected(CliError{"invalid " + name + ": " + doc.error(), ErrorKind::Usage, true});
    return std::move(*doc);
}

std::optional<AppToml> lenient_app_toml() {
    auto doc = load_app_toml();
    // Any failure, whether no file or an invalid one, becomes nullopt.
    return doc ? std::optional<AppToml>(std::move(*doc)) : std::nullopt;
}

std::expected<std::string, std::string> serialize_app_toml(const AppToml& doc) {
    Writer w;
    // The top-level keys are written before any header, since TOML puts every key after a header
    // into that header's table.
    w.string("app", doc.app);
    w.optional_string("project", doc.project);
    w.string("kind", doc.kind);

    // Apart from [http], every table header is written even when all its keys are absent, which
    // leaves empty sections.
    w.header("deploy");
    w.optional_string("image", doc.deploy.image);

    // [http] is written only with a port, yet [http.checks] is always written. The dotted header
    // alone is enough for the mapper to find checks under http.
    if (doc.http.port) {
        w.header("http");
        w.integer("port", doc.http.port);
    }
    w.header("http.checks");
    w.optional_string("path", doc.http.checks.path);
    w.optional_string("interval", doc.http.checks.interval);
    w.optional_string("timeout", doc.http.checks.timeout);

    w.header("env");
    for (const auto& [name, value] : doc.env) {
        // Each env name is checked for UTF-8 here, and key_text quotes it when it is not bare.
        w.check("env", name);
        w.string(key_text(name), value);
    }

    w.header("scale");
    w.integer("replicas", doc.scale.replicas);
    w.optional_string("size", doc.scale.size);

    w.header("network");
    w.optional_string("network", doc.network.network);
    w.list("security_groups", doc.network.security_groups);

    w.header("cron");
    w.optional_string("schedule", doc.cron.schedule);
    w.list("command", doc.cron.command);

    w.header("static");
    w.optional_string("dir", doc.static_.dir);
    // spa is a plain bool, so it is always written, false included.
    w.boolean("spa", doc.static_.spa);
    w.optional_string("not_found", doc.static_.not_found);
    w.list("immutable", doc.static_.immutable);
    // If any name or value failed the UTF-8 check, the result is that error instead of the text.
    return w.finish();
}

}  // namespace quarn
