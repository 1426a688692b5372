#include "app_toml.hpp"

#include <toml++/toml.h>


#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <functional>

#include "helpers.hpp"

namespace quarn {
namespace {

using Step = std::expected<void, std::string>;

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

std::string dotted(const std::vector<std::string>& path, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count && i < path.size(); ++i) {
        if (i > 0) out += '.';
        out += key_text(path[i]);
    }
    return out;
}

std::size_t utf8_char_len(std::string_view text, std::size_t at) {
    if (at >= text.size()) return 0;
    const auto b = static_cast<unsigned char>(text[at]);
    const std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return std::min(len, text.size() - at);
}

std::string format_float(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    std::string out(buf, res.ptr);
    if (out.find_first_not_of("-0123456789") == std::string::npos) out += ".0";
    return out;
}

bool before(const toml::source_position& a, const toml::source_position& b) {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
}

// The text being read, split into lines, to show where a failure lies.
class Source {
public:
    explicit Source(std::string_view text) : text_(text) {
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string_view::npos) end = text.size();
            std::string_view line = text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            lines_.push_back(line);
            start = end + 1;
        }
    }

    std::string_view text() const { return text_; }

    // 1-based; empty past the end.
    std::string_view line(std::size_t number) const {
        return number >= 1 && number <= lines_.size() ? lines_[number - 1] : std::string_view{};
    }

    // Byte offset of the start of line `number` within the text.
    std::size_t line_offset(std::size_t number) const {
        if (number < 1) return 0;
        if (number > lines_.size()) return text_.size();
        return static_cast<std::size_t>(lines_[number - 1].data() - text_.data());
    }

    // Byte offset within `line` of the 1-based character column, clamped to the line's end.
    static std::size_t byte_of_column(std::string_view line, std::size_t column) {
        std::size_t at = 0;
        for (std::size_t c = 1; c < column && at < line.size(); ++c) at += utf8_char_len(line, at);
        return at;
    }

    static std::size_t column_of_byte(std::string_view line, std::size_t byte) {
        std::size_t column = 1;
        for (std::size_t at = 0; at < byte && at < line.size(); at += utf8_char_len(line, at)) ++column;
        return column;
    }

    char char_at(const toml::source_position& pos) const {
        const std::string_view l = line(pos.line);
        const std::size_t at = byte_of_column(l, pos.column);
        return at < l.size() ? l[at] : '\0';
    }

    // The written text of a region, up to the end of its first line.
    std::string_view text_of(const toml::source_region& where) const {
        const std::string_view l = line(where.begin.line);
        const std::size_t from = byte_of_column(l, where.begin.column);
        const std::size_t to = where.end.line == where.begin.line ? byte_of_column(l, where.end.column) : l.size();
        return to > from ? l.substr(from, to - from) : std::string_view{};
    }

    std::string report(const toml::source_region& where, std::string_view message,
                       std::string_view path = {}) const {
        if (where.begin.line == 0) {
            std::string out(message);
            out += '\n';
            if (!path.empty()) out += "in `" + std::string(path) + "`\n";
            return out;
        }
        const std::string_view l = line(where.begin.line);
        const std::size_t from = byte_of_column(l, where.begin.column);
        std::size_t bytes = 0;
        if (where.end.line == where.begin.line && where.end.column > where.begin.column) {
            bytes = byte_of_column(l, where.end.column) - from;
        } else if (where.end.line > where.begin.line) {
            bytes = l.size() - from;
        } else {
            bytes = utf8_char_len(l, from);  // a point: the character found there
        }
        return report_at(where.begin.line, where.begin.column, from, bytes, message);
    }

    std::string report_at(std::size_t line_number, std::size_t column, std::size_t from, std::size_t bytes,
                          std::string_view message) const {
        const std::string_view l = line(line_number);
        const std::size_t room = from < l.size() ? l.size() - from : 0;
        const std::size_t carets = std::max<std::size_t>(1, std::min(bytes, room));
        const std::string number = std::to_string(line_number);
        const std::string gutter = std::string(number.size() + 1, ' ') + "|";
        std::string out = "TOML parse error at line " + number + ", column " + std::to_string(column) + "\n";
        out += gutter + "\n";
        out += number + " | " + std::string(l) + "\n";
        out += gutter + std::string(column, ' ') + std::string(carets, '^') + "\n";
        out += message;
        out += '\n';
        return out;
    }

private:
    std::string_view text_;
    std::vector<std::string_view> lines_;
};

// ---- duplicate keys: the reader's wording is replaced by one that names key and table ----

struct KeySegment {
    std::string name;
    std::size_t begin = 0;  // byte offsets within the line
    std::size_t end = 0;
};

void skip_blank(std::string_view line, std::size_t& at) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
}

// A dotted key starting at byte `at` of `line`; `at` ends just past it.
std::optional<std::vector<KeySegment>> lex_key(std::string_view line, std::size_t& at) {
    std::vector<KeySegment> segments;
    for (;;) {
        skip_blank(line, at);
        KeySegment seg;
        seg.begin = at;
        if (at >= line.size()) return std::nullopt;
        if (line[at] == '"') {
            std::size_t i = at + 1;
            while (i < line.size() && line[i] != '"') i += line[i] == '\\' ? 2 : 1;
            if (i >= line.size()) return std::nullopt;
            seg.end = i + 1;
            // Escapes are undone by the reader itself.
            auto parsed = toml::parse("k = " + std::string(line.substr(at, seg.end - at)));
            if (!parsed) return std::nullopt;
            const auto value = parsed.table()["k"].value<std::string>();
            if (!value) return std::nullopt;
            seg.name = *value;
        } else if (line[at] == '\'') {
            const std::size_t close = line.find('\'', at + 1);
            if (close == std::string_view::npos) return std::nullopt;
            seg.end = close + 1;
            seg.name = std::string(line.substr(at + 1, close - at - 1));
        } else {
            std::size_t i = at;
            while (i < line.size() && is_bare_key(line.substr(i, 1))) ++i;
            if (i == at) return std::nullopt;
            seg.end = i;
            seg.name = std::string(line.substr(at, i - at));
        }
        at = seg.end;
        segments.push_back(std::move(seg));
        skip_blank(line, at);
        if (at >= line.size() || line[at] != '.') return segments;
        ++at;
    }
}

// The path of the table that the last section header of `doc` opened (empty: the root).
std::vector<std::string> last_header(const toml::table& doc, const Source& src) {
    std::vector<std::string> best;
    toml::source_position best_pos{0, 0};
    std::vector<std::string> path;
    std::function<void(const toml::table&)> walk = [&](const toml::table& table) {
        for (auto&& [key, node] : table) {
            path.emplace_back(key.str());
            auto consider = [&](const toml::table& t) {
                if (t.is_inline()) return;
                const auto pos = t.source().begin;
                if (src.char_at(pos) != '[') return;  // dotted-key tables start at their key
                if (before(best_pos, pos) || (!before(pos, best_pos) && path.size() > best.size())) {
                    best_pos = pos;
                    best = path;
                }
                walk(t);
            };
            if (const auto* t = node.as_table()) {
                consider(*t);
            } else if (const auto* arr = node.as_array(); arr && arr->is_array_of_tables()) {
                for (const auto& element : *arr) consider(*element.as_table());
            }
            path.pop_back();
        }
    };
    walk(doc);
    return best;
}

// Index in `full` of the key that already exists in `doc` and blocks the new definition.
std::optional<std::size_t> colliding_key(const toml::table& doc, const std::vector<std::string>& full) {
    const toml::table* table = &doc;
    for (std::size_t i = 0; i < full.size(); ++i) {
        const toml::node* node = table->get(full[i]);
        if (node == nullptr) return i == 0 ? std::nullopt : std::optional<std::size_t>(i - 1);
        if (i + 1 == full.size()) return i;
        if (const auto* t = node->as_table()) {
            table = t;
        } else if (const auto* arr = node->as_array(); arr && arr->is_array_of_tables() && !arr->empty()) {
            table = arr->back().as_table();
        } else {
            return i;
        }
    }
    return std::nullopt;
}

std::optional<std::string> duplicate_key_report(const Source& src, const toml::parse_error& err) {
    const std::string_view desc = err.description();
    const bool in_pair = desc.starts_with("Error while parsing key-value pair: cannot ");
    const bool in_header = desc.starts_with("Error while parsing table header: cannot redefine");
    if (!in_pair && !in_header) return std::nullopt;

    std::size_t line_number = err.source().begin.line;
    std::vector<KeySegment> key;
    std::size_t prefix_segments = 0;
    std::vector<std::string> full;
    if (in_pair) {
        const std::string_view line = src.line(line_number);
        std::size_t at = 0;
        skip_blank(line, at);
        const std::size_t key_start = at;
        auto lexed = lex_key(line, at);
        if (!lexed) return std::nullopt;
        skip_blank(line, at);
        if (at >= line.size() || line[at] != '=') return std::nullopt;
        ++at;
        skip_blank(line, at);
        // Only a pair that opens its line; one inside an inline table keeps the reader's words.
        const std::size_t err_byte = Source::byte_of_column(line, err.source().begin.column);
        if (err_byte < key_start || err_byte > at) return std::nullopt;
        key = std::move(*lexed);
    } else {
        // The reader may have moved on to the next line before it noticed.
        for (int tries = 0; tries < 2 && line_number >= 1; ++tries, --line_number) {
            const std::string_view line = src.line(line_number);
            std::size_t at = 0;
            skip_blank(line, at);
            if (at >= line.size() || line[at] != '[') continue;
            ++at;
            if (at < line.size() && line[at] == '[') ++at;
            auto lexed = lex_key(line, at);
            if (!lexed) return std::nullopt;
            key = std::move(*lexed);
            break;
        }
        if (key.empty()) return std::nullopt;
    }

    // Everything before the offending line read fine once already.
    const std::string_view prefix = src.text().substr(0, src.line_offset(line_number));
    auto earlier = toml::parse(prefix);
    if (!earlier) return std::nullopt;
    if (in_pair) full = last_header(earlier.table(), src);
    prefix_segments = full.size();
    for (const auto& seg : key) full.push_back(seg.name);

    const auto hit = colliding_key(earlier.table(), full);
    if (!hit || *hit < prefix_segments) return std::nullopt;
    const KeySegment& seg = key[*hit - prefix_segments];
    std::string message = "duplicate key `" + full[*hit] + "` in ";
    message += *hit == 0 ? std::string("document root") : "table `" + dotted(full, *hit) + "`";
    const std::string_view line = src.line(line_number);
    return src.report_at(line_number, Source::column_of_byte(line, seg.begin), seg.begin, seg.end - seg.begin,
                         message);
}

// ---- mapping a parsed document onto AppToml ----

std::vector<std::pair<std::string_view, const toml::node*>> in_document_order(const toml::table& table) {
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    for (auto&& [key, node] : table) entries.emplace_back(&key, &node);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return before(a.first->source().begin, b.first->source().begin);
    });
    std::vector<std::pair<std::string_view, const toml::node*>> out;
    out.reserve(entries.size());
    for (const auto& [key, node] : entries) out.emplace_back(key->str(), node);
    return out;
}

class Mapper {
public:
    explicit Mapper(const Source& src) : src_(src) {}

    std::expected<AppToml, std::string> map(const toml::table& root) {
        AppToml doc;
        bool seen_app = false;
        for (const auto& [name, node] : in_document_order(root)) {
            Step step;
            path_.emplace_back(name);
            if (name == "app") {
                step = text(*node, doc.app);
                seen_app = true;
            } else if (name == "project") {
                step = optional_text(*node, doc.project);
            } else if (name == "kind") {
                step = text(*node, doc.kind);
            } else if (name == "deploy") {
                step = table(*node, "struct DeployTable", [&](std::string_view key, const toml::node& value) {
                    return key == "image" ? optional_text(value, doc.deploy.image) : Step{};
                });
            } else if (name == "http") {
                step = table(*node, "struct HttpTable", [&](std::string_view key, const toml::node& value) {
                    if (key == "port") return integer(value, doc.http.port);
                    if (key != "checks") return Step{};
                    auto& checks = doc.http.checks;
                    return table(value, "struct HttpChecks", [&](std::string_view k, const toml::node& v) {
                        if (k == "path") return optional_text(v, checks.path);
                        if (k == "interval") return optional_text(v, checks.interval);
                        if (k == "timeout") return optional_text(v, checks.timeout);
                        return Step{};
                    });
                });
            } else if (name == "env") {
                step = table(*node, "a map", [&](std::string_view key, const toml::node& value) {
                    std::string v;
                    auto s = text(value, v);
                    if (s) doc.env.insert_or_assign(std::string(key), std::move(v));
                    return s;
                });
            } else if (name == "scale") {
                step = table(*node, "struct ScaleTable", [&](std::string_view key, const toml::node& value) {
                    if (key == "replicas") return integer(value, doc.scale.replicas);
                    if (key == "size") return optional_text(value, doc.scale.size);
                    return Step{};
                });
            } else if (name == "network") {
                step = table(*node, "struct NetworkTable", [&](std::string_view key, const toml::node& value) {
                    if (key == "network") return optional_text(value, doc.network.network);
                    if (key == "security_groups") return list(value, doc.network.security_groups);
                    return Step{};
                });
            } else if (name == "cron") {
                step = table(*node, "struct CronTable", [&](std::string_view key, const toml::node& value) {
                    if (key == "schedule") return optional_text(value, doc.cron.schedule);
                    if (key == "command") return list(value, doc.cron.command);
                    return Step{};
                });
            } else if (name == "static") {
                step = table(*node, "struct StaticTable", [&](std::string_view key, const toml::node& value) {
                    if (key == "dir") return optional_text(value, doc.static_.dir);
                    if (key == "spa") return boolean(value, doc.static_.spa);
                    if (key == "not_found") return optional_text(value, doc.static_.not_found);
                    if (key == "immutable") return list(value, doc.static_.immutable);
                    return Step{};
                });
            }
            path_.pop_back();
            if (!step) return std::unexpected(std::move(step.error()));
        }
        if (!seen_app) return std::unexpected(std::string("missing field `app`\n"));
        return doc;
    }

private:
    std::string describe(const toml::node& node) const {
        switch (node.type()) {
            case toml::node_type::integer: return "integer `" + std::to_string(node.as_integer()->get()) + "`";
            case toml::node_type::floating_point:
                return "floating point `" + format_float(node.as_floating_point()->get()) + "`";
            case toml::node_type::boolean:
                return std::string("boolean `") + (node.as_boolean()->get() ? "true" : "false") + "`";
            case toml::node_type::string: return "string " + quote(node.as_string()->get());
            case toml::node_type::array: return "sequence";
            case toml::node_type::table: return "map";
            default: return "datetime `" + std::string(src_.text_of(node.source())) + "`";
        }
    }

    std::unexpected<std::string> invalid(const toml::node& node, std::string_view expected) const {
        std::string path;
        for (const auto& p : path_) path += (path.empty() ? "" : ".") + key_text(p);
        return std::unexpected(src_.report(
            node.source(), "invalid type: " + describe(node) + ", expected " + std::string(expected), path));
    }

    Step text(const toml::node& node, std::string& out) const {
        const auto* s = node.as_string();
        if (s == nullptr) return invalid(node, "a string");
        out = s->get();
        return {};
    }

    Step optional_text(const toml::node& node, std::optional<std::string>& out) const {
        std::string value;
        if (auto step = text(node, value); !step) return step;
        out = std::move(value);
        return {};
    }

    Step integer(const toml::node& node, std::optional<std::int64_t>& out) const {
        const auto* i = node.as_integer();
        if (i == nullptr) return invalid(node, "i64");
        out = i->get();
        return {};
    }

    Step boolean(const toml::node& node, bool& out) const {
        const auto* b = node.as_boolean();
        if (b == nullptr) return invalid(node, "a boolean");
        out = b->get();
        return {};
    }

    Step list(const toml::node& node, std::optional<std::vector<std::string>>& out) const {
        const auto* arr = node.as_array();
        if (arr == nullptr) return invalid(node, "a sequence");
        std::vector<std::string> values;
        for (const auto& element : *arr) {
            values.emplace_back();
            if (auto step = text(element, values.back()); !step) return step;
        }
        out = std::move(values);
        return {};
    }

    template <typename OnKey>
    Step table(const toml::node& node, std::string_view expected, OnKey&& on_key) {
        const auto* t = node.as_table();
        if (t == nullptr) return invalid(node, expected);
        for (const auto& [name, value] : in_document_order(*t)) {
            path_.emplace_back(name);
            auto step = on_key(name, *value);
            path_.pop_back();
            if (!step) return step;
        }
        return {};
    }

    const Source& src_;
    std::vector<std::string> path_;
};

// ---- writing ----

class Writer {
public:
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
        if (values->size() < 2) {
            line(key, values->empty() ? "[]" : "[" + checked(key, values->front()) + "]");
            return;
        }
        std::string text = "[\n";
        for (const auto& v : *values) text += "    " + checked(key, v) + ",\n";
        text += "]";
        line(key, text);
    }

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

    std::string checked(std::string_view key, std::string_view value) {
        if (error_.empty() && !is_valid_utf8(value)) error_ = "the value of `" + std::string(key) + "` is not valid UTF-8";
        return quote(value);
    }

    std::string out_;
    std::string error_;
};

std::unexpected<CliError> not_found() {
    return cli_error(ErrorKind::NotFound,
                     "no " + std::string(kAppTomlFile) + " in the current directory (run `quarn app init`)");
}

}  // namespace

std::expected<AppToml, std::string> parse_app_toml(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    const Source src(text);
    auto parsed = toml::parse(text);
    if (!parsed) {
        const auto& err = parsed.error();
        if (auto report = duplicate_key_report(src, err)) return std::unexpected(std::move(*report));
        return std::unexpected(src.report(err.source(), err.description()));
    }
    return Mapper(src).map(parsed.table());
}

std::expected<AppToml, CliError> load_app_toml() {
    const std::string name(kAppTomlFile);
    auto file = read_file(name);
    if (!file) return not_found();
    const std::string& content = *file;
    if (!is_valid_utf8(content)) return not_found();
    auto doc = parse_app_toml(content);
    if (!doc) return std::unexpected(CliError{"invalid " + name + ": " + doc.error(), ErrorKind::Usage, true});
    return std::move(*doc);
}

std::expected<std::string, std::string> serialize_app_toml(const AppToml& doc) {
    Writer w;
    w.string("app", doc.app);
    w.optional_string("project", doc.project);
    w.string("kind", doc.kind);

    w.header("deploy");
    w.optional_string("image", doc.deploy.image);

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
    w.boolean("spa", doc.static_.spa);
    w.optional_string("not_found", doc.static_.not_found);
    w.list("immutable", doc.static_.immutable);
    return w.finish();
}

}  // namespace quarn
