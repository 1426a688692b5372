#include "json.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <forward_list>
#include <limits>
#include <new>
#include <set>
#include <span>
#include <vector>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quarn {
namespace {

void put_escaped(std::string& out, std::string_view valid) {
    out.push_back('"');
    for (unsigned char c : valid) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    static constexpr char hex[] = "0123456789abcdef";
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 15]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

void put_string(std::string& out, std::string_view raw) {
    if (is_valid_utf8(raw)) {
        put_escaped(out, raw);
    } else {
        put_escaped(out, utf8_lossy(raw));
    }
}

// Shortest round-trip form, with the exponent written without "+" or leading zeros
// and a fraction kept on whole numbers so a float reads back as a float.
void put_double(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, res.ptr);
    auto e = s.find('e');
    if (e != std::string::npos) {
        std::string mant = s.substr(0, e);
        std::string exp = s.substr(e + 1);
        bool neg = !exp.empty() && exp[0] == '-';
        if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.erase(0, 1);
        auto nz = exp.find_first_not_of('0');
        exp = nz == std::string::npos ? "0" : exp.substr(nz);
        s = mant + "e" + (neg ? "-" : "") + exp;
    } else if (s.find('.') == std::string::npos) {
        s += ".0";
    }
    out += s;
}

void put(std::string& out, const nlohmann::json& v);

// Keys are repaired first, then sorted; of keys that become one, one member is written:
// the one whose key needed no repair, else the first in the original order.
void put_repaired_members(std::string& out, const nlohmann::json::object_t& members) {
    struct Member {
        std::string key;
        bool repaired;
        const nlohmann::json* value;
    };
    std::vector<Member> sorted;
    sorted.reserve(members.size());
    for (const auto& [key, value] : members) {
        const bool valid = is_valid_utf8(key);
        sorted.push_back({valid ? key : utf8_lossy(key), !valid, &value});
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](const Member& a, const Member& b) {
        return a.key != b.key ? a.key < b.key : (!a.repaired && b.repaired);
    });
    const std::string* last = nullptr;
    for (const auto& m : sorted) {
        if (last != nullptr && *last == m.key) continue;
        if (last != nullptr) out.push_back(',');
        last = &m.key;
        put_escaped(out, m.key);
        out.push_back(':');
        put(out, *m.value);
    }
}

void put(std::string& out, const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::null: out += "null"; break;
        case T::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case T::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
        case T::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
        case T::number_float: put_double(out, v.get<double>()); break;
        case T::string: put_string(out, v.get_ref<const std::string&>()); break;
        case T::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : v) {
                if (!first) out.push_back(',');
                first = false;
                put(out, item);
            }
            out.push_back(']');
            break;
        }
        case T::object: {
            // nlohmann's object is a std::map: keys already in ascending byte order, unless
            // repairing invalid UTF-8 changes some of them.
            const auto& members = v.get_ref<const nlohmann::json::object_t&>();
            const bool all_valid = std::all_of(members.begin(), members.end(),
                                               [](const auto& m) { return is_valid_utf8(m.first); });
            out.push_back('{');
            if (all_valid) {
                bool first = true;
                for (const auto& [key, value] : members) {
                    if (!first) out.push_back(',');
                    first = false;
                    put_escaped(out, key);
                    out.push_back(':');
                    put(out, value);
                }
            } else {
                put_repaired_members(out, members);
            }
            out.push_back('}');
            break;
        }
        case T::binary: out += "null"; break;
        case T::discarded: out += "null"; break;
    }
}

// Where `text` breaks the reader's own limits. The library takes a NUL byte for the end of
// its input, and the nesting bound keeps every later walk over the document shallow.
std::optional<std::string> limit_problem(std::string_view text) {
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        return "NUL byte at offset " + std::to_string(nul);
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) return "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return std::nullopt;
}

// A decimal number's exact value: digits × 10^exponent, digits without leading or trailing zeros.
struct Decimal {
    bool negative = false;
    std::string digits;
    std::int64_t exponent = 0;
    bool operator==(const Decimal&) const = default;
};

// `text` is a JSON number as the lexer accepted it or a writer wrote it.
Decimal decimal_of(std::string_view text) {
    // Far beyond any double's exponent, and small enough that no sum below overflows.
    constexpr std::int64_t kExponentCap = 1'000'000'000'000'000;
    Decimal d;
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') {
        d.negative = true;
        ++i;
    }
    std::int64_t fraction_digits = 0;
    bool in_fraction = false;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
        if (text[i] == '.') {
            in_fraction = true;
            continue;
        }
        if (in_fraction) ++fraction_digits;
        if (d.digits.empty() && text[i] == '0') continue;
        d.digits.push_back(text[i]);
    }
    std::int64_t exponent = 0;
    if (i < text.size()) {
        ++i;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
        for (; i < text.size(); ++i) exponent = std::min(exponent * 10 + (text[i] - '0'), kExponentCap);
        if (negative) exponent = -exponent;
    }
    const auto last = d.digits.find_last_not_of('0');
    if (last == std::string::npos) {
        d.digits.clear();
        return d;
    }
    const auto trailing = static_cast<std::int64_t>(d.digits.size() - last - 1);
    d.digits.resize(last + 1);
    d.exponent = exponent - fraction_digits + trailing;
    return d;
}

// Whether a number's digits before its exponent hold anything but zeros.
bool nonzero_mantissa(std::string_view number) {
    for (char c : number) {
        if (c == 'e' || c == 'E') break;
        if (c >= '1' && c <= '9') return true;
    }
    return false;
}

std::string shown_number(std::string_view text) {
    constexpr std::size_t kShown = 40;
    if (text.size() <= kShown) return std::string(text);
    return std::string(text.substr(0, kShown)) + "…";
}

bool is_integer_literal(std::string_view text) { return text.find_first_of(".eE") == std::string_view::npos; }

// The library's SAX interface: notes the first member or number that would not be written back as read.
struct RoundTripCheck {
    using json = nlohmann::json;

    std::optional<std::string> problem;
    std::optional<std::string> range_problem;  // the parse stops at a number beyond the double range
    std::vector<std::set<std::string>> keys;

    void note(std::string why) {
        if (!problem) problem = std::move(why);
    }

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(json::number_integer_t) { return true; }
    bool number_unsigned(json::number_unsigned_t) { return true; }
    bool number_float(json::number_float_t value, const json::string_t& text) {
        // The lexer reads an integer that no 64-bit type holds as a float.
        if (is_integer_literal(text)) {
            note("integer " + shown_number(text) + " is outside the 64-bit range");
            return true;
        }
        const Decimal read = decimal_of(text);
        for (const std::string& written : {json(value).dump(), dump_json(json(value))}) {
            if (decimal_of(written) != read) {
                note("number " + shown_number(text) + " would be written back as " + written);
                break;
            }
        }
        return true;
    }
    bool string(json::string_t&) { return true; }
    bool binary(json::binary_t&) { return true; }
    bool start_object(std::size_t) {
        keys.emplace_back();
        return true;
    }
    bool key(json::string_t& name) {
        if (!keys.back().insert(name).second) note("duplicate member " + dump_json(json(name)));
        return true;
    }
    bool end_object() {
        keys.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return true; }
    bool end_array() { return true; }
    bool parse_error(std::size_t, const std::string& token, const json::exception& error) {
        // 406: the library's "number overflow", a number it cannot hold as a finite double.
        if (error.id == 406) {
            range_problem = (is_integer_literal(token) ? "integer " + shown_number(token) + " is outside the 64-bit range"
                                                       : "number " + shown_number(token) + " is outside the double range");
        }
        return false;
    }
};

}  // namespace

std::string dump_json(const nlohmann::json& value) {
    std::string out;
    put(out, value);
    return out;
}

void append_json(std::string& out, const nlohmann::json& value) { put(out, value); }

nlohmann::json parse_json(std::string_view text, const nlohmann::json::parser_callback_t& callback) {
    if (limit_problem(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text.begin(), text.end(), callback, false);
}

std::expected<nlohmann::json, std::string> parse_json_explained(std::string_view text) {
    if (auto problem = limit_problem(text)) return std::unexpected(std::move(*problem));
    try {
        return nlohmann::json::parse(text);
    } catch (const std::bad_alloc&) {
        throw;  // not a property of the text: the command ends with "out of memory"
    } catch (const nlohmann::json::exception& e) {
        std::string what = e.what();
        // Drop the library's "[json.exception.parse_error.101] " tag.
        if (!what.empty() && what.front() == '[') {
            const auto close = what.find("] ");
            if (close != std::string::npos) what.erase(0, close + 2);
        }
        // The library quotes the text it had read, which may be part of a token or a
        // secret value: the message keeps only where and why.
        if (const auto echo = what.find("; last read: "); echo != std::string::npos) what.erase(echo);
        return std::unexpected(what);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of the JSON number at the start of `text` by RFC 8259's grammar, or 0.
std::size_t number_length(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') ++i;
    if (i >= text.size() || !is_digit(text[i])) return 0;
    if (text[i] == '0') {
        ++i;
    } else {
        while (i < text.size() && is_digit(text[i])) ++i;
    }
    if (i < text.size() && text[i] == '.') {
        if (++i >= text.size() || !is_digit(text[i])) return 0;
        while (i < text.size() && is_digit(text[i])) ++i;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (i >= text.size() || !is_digit(text[i])) return 0;
        while (i < text.size() && is_digit(text[i])) ++i;
    }
    return i;
}

// Where the numbers of `text` that no double holds stand, outside strings. Only a whole
// token of the number grammar counts, so that no invalid text becomes valid once they are replaced.
std::vector<JsonSpan> numbers_beyond_double_range(std::string_view text) {
    std::vector<JsonSpan> found;
    auto in_token = [](char c) { return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; };
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
            ++i;
            continue;
        }
        if (c != '-' && !is_digit(c)) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && in_token(text[end])) ++end;
        const std::string_view token = text.substr(i, end - i);
        // A number beyond the double range takes at least five characters ("1e309").
        if (token.size() > 4 && number_length(token) == token.size()) {
            const std::string copy(token);
            if (std::isinf(std::strtod(copy.c_str(), nullptr))) found.push_back({i, end});
        }
        i = end;
    }
    return found;
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_json_answer(std::string_view text) {
    const auto beyond = numbers_beyond_double_range(text);
    if (beyond.empty()) return parse_json_explained(text);
    // "null" and spaces in each one's place: every one is longer than "null", and the offsets
    // of any error stay those of the text received.
    std::string copy(text);
    for (const JsonSpan& span : beyond) {
        copy.replace(span.begin, 4, "null");
        std::fill(copy.begin() + static_cast<std::ptrdiff_t>(span.begin + 4),
                  copy.begin() + static_cast<std::ptrdiff_t>(span.end), ' ');
    }
    return parse_json_explained(copy);
}

const JsonValue* member_at(const JsonValue& item, std::string_view pointer) {
    const JsonValue* node = &item;
    std::string key;
    while (!pointer.empty()) {
        pointer.remove_prefix(1);  // the "/"
        const auto slash = pointer.find('/');
        key.assign(pointer.substr(0, slash));
        pointer = slash == std::string_view::npos ? std::string_view() : pointer.substr(slash);
        if (!node->is_object()) return nullptr;
        const auto it = node->find(key);
        if (it == node->end()) return nullptr;
        node = &*it;
    }
    return node;
}

const std::string* string_at(const JsonValue& item, std::string_view pointer) {
    const JsonValue* v = member_at(item, pointer);
    return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::optional<std::string> text_member(const JsonValue& item, std::string_view pointer) {
    if (const std::string* v = string_at(item, pointer)) return *v;
    return std::nullopt;
}

std::optional<std::int64_t> int_at(const JsonValue& item, std::string_view pointer) {
    const JsonValue* v = member_at(item, pointer);
    if (v == nullptr) return std::nullopt;
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return std::nullopt;
}

std::int64_t int_member(const JsonValue& item, std::string_view pointer) { return int_at(item, pointer).value_or(0); }

std::optional<std::uint64_t> uint_at(const JsonValue& item, std::string_view pointer) {
    const JsonValue* v = member_at(item, pointer);
    if (v == nullptr) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}

std::optional<bool> bool_at(const JsonValue& item, std::string_view pointer) {
    const JsonValue* v = member_at(item, pointer);
    if (v == nullptr || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::optional<std::string> json_round_trip_problem(std::string_view text) {
    if (limit_problem(text)) return std::nullopt;
    RoundTripCheck check;
    const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &check);
    if (!parsed && !check.range_problem) return std::nullopt;
    if (check.problem) return check.problem;
    return check.range_problem;
}

}  // namespace quarn

namespace quarn {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Eight bytes at a time: the readers skip the plain runs of strings a word at a time, since
// strings are most of a log page. Each test may report a byte that is not there (a borrow
// reaching past a byte that matched), never miss one that is.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

std::uint64_t word_at(std::string_view t, std::size_t at) {
    std::uint64_t w;
    std::memcpy(&w, t.data() + at, sizeof w);
    return w;
}

// High bit set in the bytes of `w` equal to `c`.
std::uint64_t bytes_equal(std::uint64_t w, char c) {
    const std::uint64_t x = w ^ (kOnes * static_cast<unsigned char>(c));
    return (x - kOnes) & ~x & kHighs;
}

// High bit set in the bytes of `w` that are quotes or backslashes; in memory order, the first
// one flagged is one (a false report only follows a true one).
std::uint64_t quotes_of(std::uint64_t w) { return bytes_equal(w, '"') | bytes_equal(w, '\\'); }

// High bit set in the bytes of `w` that end a string's plain run (a quote, a backslash, a
// control byte or one not ASCII); in memory order, the first one flagged is one.
std::uint64_t specials_of(std::uint64_t w) {
    const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHighs;
    return bytes_equal(w, '"') | bytes_equal(w, '\\') | control | (w & kHighs);
}

// The end of the run of ASCII digits from `i`: timestamps are most of a row's numbers.
std::size_t digits_end(std::string_view t, std::size_t i) {
    // Every byte 0x30 to 0x39: its high nibble 3, and adding 6 keeps it so.
    constexpr std::uint64_t kNibbles = 0xF0F0F0F0F0F0F0F0ull, kThrees = kOnes * 0x30;
    while (i + 8 <= t.size()) {
        const std::uint64_t w = word_at(t, i);
        if ((w & kNibbles) != kThrees || ((w + kOnes * 6) & kNibbles) != kThrees) break;
        i += 8;
    }
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i;
}

// Just past the closing quote of an accepted string that opens at `i`: the first quote not
// escaped. `escaped`, when given, tells whether the string holds a backslash.
std::size_t string_end_at(std::string_view t, std::size_t i, bool* escaped = nullptr) {
    std::size_t at = i + 1;
    for (;;) {
        if constexpr (std::endian::native == std::endian::little) {
            while (at + 8 <= t.size()) {
                const std::uint64_t found = quotes_of(word_at(t, at));
                if (found != 0) {
                    at += static_cast<std::size_t>(std::countr_zero(found)) / 8;
                    break;
                }
                at += 8;
            }
        }
        const char c = t[at];
        if (c == '"') return at + 1;
        if (c == '\\') {
            if (escaped != nullptr) *escaped = true;
            at += 2;
        } else {
            ++at;
        }
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::uint32_t hex4_at(std::string_view s, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<std::uint32_t>(hex_value(s[at + k]));
    return v;
}

bool is_high_surrogate(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Whether the escape "\uXXXX" at `at` of an accepted string is a surrogate without its pair.
bool lone_surrogate_at(std::string_view s, std::size_t at) {
    const std::uint32_t u = hex4_at(s, at + 2);
    if (is_low_surrogate(u)) return true;
    if (!is_high_surrogate(u)) return false;
    return !(s.substr(at + 6, 2) == "\\u" && s.size() - at >= 12 && is_low_surrogate(hex4_at(s, at + 8)));
}

// A recursive-descent validator with the tree parser's grammar: RFC 8259, strict UTF-8 in
// strings, paired surrogate escapes, and numbers that stay finite as doubles; or, lenient,
// the same grammar with what a log row may carry beyond the tree (see index_json_array).
class Scanner {
public:
    // `lenient`: also what a log row may carry that the tree refuses (see index_json_array).
    Scanner(std::string_view text, bool lenient) : t_(text), lenient_(lenient) {}

    // Calls `element(begin, end)` for each element of a top-level array; false when the text
    // is not JSON (see problem()). `array` tells whether it was an array.
    template <class Element>
    bool run(Element&& element) {
        // The tree parser skips a byte-order mark at the very start.
        if (t_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;
        skip_ws();
        if (i_ < t_.size() && t_[i_] == '[') {
            array_ = true;
            ++i_;
            skip_ws();
            if (i_ < t_.size() && t_[i_] == ']') {
                ++i_;
            } else {
                for (;;) {
                    skip_ws();
                    const std::size_t begin = i_;
                    if (!value(1)) return fail();
                    element(begin, i_);
                    skip_ws();
                    if (i_ < t_.size() && t_[i_] == ',') {
                        ++i_;
                        continue;
                    }
                    if (i_ < t_.size() && t_[i_] == ']') {
                        ++i_;
                        break;
                    }
                    return fail();
                }
            }
        } else if (!value(0)) {
            return fail();
        }
        skip_ws();
        if (i_ != t_.size()) return fail();
        return true;
    }

    bool array() const { return array_; }
    bool lossy() const { return lossy_; }
    std::string problem() const {
        if (deep_) return "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
        if (fail_at_ >= t_.size()) return "it ends early, after " + std::to_string(t_.size()) + " bytes";
        return "unexpected byte 0x" + hex_lower(t_.substr(fail_at_, 1)) + " at offset " + std::to_string(fail_at_);
    }

private:
    void skip_ws() {
        while (i_ < t_.size() && is_ws(t_[i_])) ++i_;
    }

    bool literal(std::string_view word) {
        if (t_.substr(i_, word.size()) != word) return fail();
        i_ += word.size();
        return true;
    }

    // `depth`: the containers already open around this value.
    bool value(std::size_t depth) {
        if (i_ >= t_.size()) return fail();
        switch (t_[i_]) {
            case '"': return string();
            case '{': return object(depth + 1);
            case '[': return array(depth + 1);
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: return number();
        }
    }

    bool object(std::size_t depth) {
        if (depth > kMaxJsonDepth) {
            deep_ = true;
            return false;
        }
        ++i_;
        skip_ws();
        if (i_ < t_.size() && t_[i_] == '}') {
            ++i_;
            return true;
        }
        for (;;) {
            skip_ws();
            if (i_ >= t_.size() || t_[i_] != '"' || !string()) return fail();
            skip_ws();
            if (i_ >= t_.size() || t_[i_] != ':') return fail();
            ++i_;
            skip_ws();
            if (!value(depth)) return fail();
            skip_ws();
            if (i_ < t_.size() && t_[i_] == ',') {
                ++i_;
                continue;
            }
            if (i_ < t_.size() && t_[i_] == '}') {
                ++i_;
                return true;
            }
            return fail();
        }
    }

    bool array(std::size_t depth) {
        if (depth > kMaxJsonDepth) {
            deep_ = true;
            return false;
        }
        ++i_;
        skip_ws();
        if (i_ < t_.size() && t_[i_] == ']') {
            ++i_;
            return true;
        }
        for (;;) {
            skip_ws();
            if (!value(depth)) return fail();
            skip_ws();
            if (i_ < t_.size() && t_[i_] == ',') {
                ++i_;
                continue;
            }
            if (i_ < t_.size() && t_[i_] == ']') {
                ++i_;
                return true;
            }
            return fail();
        }
    }

    int hex4() {
        if (t_.size() - i_ < 4) return -1;
        int v = 0;
        for (int k = 0; k < 4; ++k) {
            const int h = hex_value(t_[i_ + static_cast<std::size_t>(k)]);
            if (h < 0) return -1;
            v = v * 16 + h;
        }
        i_ += 4;
        return v;
    }

    bool in_range(std::size_t at, unsigned lo, unsigned hi) const {
        if (at >= t_.size()) return false;
        const auto c = static_cast<unsigned char>(t_[at]);
        return c >= lo && c <= hi;
    }

    bool string() {
        ++i_;
        for (;;) {
            // The common run: printable ASCII without quote or backslash.
            if constexpr (std::endian::native == std::endian::little) {
                while (i_ + 8 <= t_.size()) {
                    const std::uint64_t found = specials_of(word_at(t_, i_));
                    if (found != 0) {
                        i_ += static_cast<std::size_t>(std::countr_zero(found)) / 8;
                        break;
                    }
                    i_ += 8;
                }
            }
            while (i_ < t_.size()) {
                const auto c = static_cast<unsigned char>(t_[i_]);
                if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
                ++i_;
            }
            if (i_ >= t_.size()) return fail();
            const auto c = static_cast<unsigned char>(t_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20) return fail();
            if (c == '\\') {
                if (++i_ >= t_.size()) return fail();
                const char e = t_[i_++];
                if (e == 'u') {
                    const int u = hex4();
                    if (u < 0) return fail();
                    if (u >= 0xDC00 && u <= 0xDFFF && !lenient_) return fail();
                    if (u >= 0xD800 && u <= 0xDBFF) {
                        // A lone surrogate escape: the lenient reader leaves the escape after it
                        // to be read as what it is.
                        if (lenient_ && !low_surrogate_at(i_)) continue;
                        if (t_.substr(i_, 2) != "\\u") return fail();
                        i_ += 2;
                        const int low = hex4();
                        if (low < 0xDC00 || low > 0xDFFF) return fail();
                    }
                } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
                           e != 't') {
                    return fail();
                }
                continue;
            }
            // UTF-8, by the ranges of RFC 3629.
            std::size_t n;
            if (c >= 0xC2 && c <= 0xDF) {
                n = 1;
            } else if (c == 0xE0 && !in_range(i_ + 1, 0xA0, 0xBF)) {
                if (!invalid_byte()) return fail();
                continue;
            } else if (c == 0xE0) {
                n = 2;
            } else if (c == 0xED && !in_range(i_ + 1, 0x80, 0x9F)) {
                if (!invalid_byte()) return fail();
                continue;
            } else if (c == 0xED) {
                n = 2;
            } else if (c >= 0xE1 && c <= 0xEF) {
                n = 2;
            } else if (c == 0xF0 && !in_range(i_ + 1, 0x90, 0xBF)) {
                if (!invalid_byte()) return fail();
                continue;
            } else if (c == 0xF0) {
                n = 3;
            } else if (c >= 0xF1 && c <= 0xF3) {
                n = 3;
            } else if (c == 0xF4 && !in_range(i_ + 1, 0x80, 0x8F)) {
                if (!invalid_byte()) return fail();
                continue;
            } else if (c == 0xF4) {
                n = 3;
            } else {
                if (!invalid_byte()) return fail();
                continue;
            }
            for (std::size_t k = 1; k <= n; ++k) {
                if (!in_range(i_ + k, 0x80, 0xBF)) {
                    if (!invalid_byte()) return fail();
                    n = 0;
                    break;
                }
            }
            if (n > 0) i_ += n + 1;
        }
    }

    bool digit_at(std::size_t at) const { return at < t_.size() && t_[at] >= '0' && t_[at] <= '9'; }

    bool number() {
        const std::size_t begin = i_;
        if (i_ < t_.size() && t_[i_] == '-') ++i_;
        if (!digit_at(i_)) return fail();
        if (t_[i_] == '0') {
            ++i_;
        } else {
            i_ = digits_end(t_, i_);
        }
        bool integer = true;
        if (i_ < t_.size() && t_[i_] == '.') {
            integer = false;
            ++i_;
            if (!digit_at(i_)) return fail();
            i_ = digits_end(t_, i_);
        }
        if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
            integer = false;
            ++i_;
            if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
            if (!digit_at(i_)) return fail();
            i_ = digits_end(t_, i_);
        }
        const std::string_view text = t_.substr(begin, i_ - begin);
        // A number the tree would hold as a double must stay finite; the lenient reader keeps
        // any number's text.
        if (lenient_ || (integer && text.size() <= 18)) return true;
        if (integer && json_int64_text(text)) return true;
        if (integer && text[0] != '-') {
            std::uint64_t u;
            if (std::from_chars(text.data(), text.data() + text.size(), u).ec == std::errc()) return true;
        }
        const std::string copy(text);
        if (std::isfinite(std::strtod(copy.c_str(), nullptr))) return true;
        i_ = begin;
        return fail();
    }

    bool low_surrogate_at(std::size_t at) const {
        if (t_.substr(at, 2) != "\\u" || t_.size() - at < 6) return false;
        for (std::size_t k = 2; k < 6; ++k)
            if (hex_value(t_[at + k]) < 0) return false;
        return is_low_surrogate(hex4_at(t_, at + 2));
    }

    // A byte that is not UTF-8 inside a string: the lenient reader takes it, to be shown replaced.
    bool invalid_byte() {
        if (!lenient_) return false;
        lossy_ = true;
        ++i_;
        return true;
    }

    bool fail() {
        if (fail_at_ == std::string_view::npos) fail_at_ = i_;
        return false;
    }

    std::string_view t_;
    std::size_t i_ = 0;
    bool lenient_;
    bool array_ = false, lossy_ = false, deep_ = false;
    std::size_t fail_at_ = std::string_view::npos;
};

// Writes a value the Scanner accepted; returns where it ends, or npos when an object's members
// are not in strictly ascending order.
class Writer {
public:
    Writer(std::string_view text, std::string& out, bool lossy, bool any_order)
        : t_(text), out_(out), lossy_(lossy), any_order_(any_order) {
        members_.clear();
    }

    std::size_t value(std::size_t i) {
        switch (t_[i]) {
            case '"': return string(i);
            case '{': return object(i);
            case '[': return array(i);
            case 't': out_ += "true"; return i + 4;
            case 'f': out_ += "false"; return i + 5;
            case 'n': out_ += "null"; return i + 4;
            default: return number(i);
        }
    }

private:
    std::size_t skip_ws(std::size_t i) const {
        while (is_ws(t_[i])) ++i;
        return i;
    }

    std::size_t string(std::size_t i) {
        bool escaped = false;
        const std::size_t end = string_end_at(t_, i, &escaped);
        const std::string_view raw = t_.substr(i, end - i);
        if (!escaped && (!lossy_ || is_valid_utf8(raw))) {
            // Valid UTF-8 with no quote, backslash or control byte inside: already as written.
            out_ += raw;
            return end;
        }
        // A lone surrogate escape is written as it came: no character holds it.
        out_.push_back('"');
        std::size_t run = 1;
        for (std::size_t at = 1; at + 1 < raw.size(); ++at) {
            if (raw[at] != '\\') continue;
            if (raw[at + 1] != 'u') {
                ++at;
            } else if (lone_surrogate_at(raw, at)) {
                put_piece(raw.substr(run, at - run));
                out_ += raw.substr(at, 6);
                run = at + 6;
                at += 5;
            } else {
                at += is_high_surrogate(hex4_at(raw, at + 2)) ? 11 : 5;
            }
        }
        put_piece(raw.substr(run, raw.size() - 1 - run));
        out_.push_back('"');
        return end;
    }

    std::size_t number(std::size_t i) {
        std::size_t end = i;
        bool integer = true;
        while (end < t_.size()) {
            const char c = t_[end];
            if (c == '.' || c == 'e' || c == 'E') integer = false;
            else if (!(c == '-' || c == '+' || (c >= '0' && c <= '9'))) break;
            ++end;
        }
        const std::string_view text = t_.substr(i, end - i);
        if (integer) {
            if (const auto v = json_int64_text(text)) {
                if (*v != 0 || text[0] != '-') out_ += text;
                else out_ += '0';
                return end;
            }
            // Past 64 bits an integer keeps the text it came as: a double would change it.
            out_ += text;
            return end;
        }
        const std::string copy(text);
        const double d = std::strtod(copy.c_str(), nullptr);
        // A number no double holds keeps its text too (the lenient reader accepts it): one too
        // large, and one too small that would come out as zero.
        if (std::isfinite(d) && (d != 0 || !nonzero_mantissa(text))) put_double(out_, d);
        else out_ += text;
        return end;
    }

    std::size_t array(std::size_t i) {
        out_.push_back('[');
        i = skip_ws(i + 1);
        if (t_[i] == ']') {
            out_.push_back(']');
            return i + 1;
        }
        for (;;) {
            i = value(skip_ws(i));
            if (i == std::string_view::npos) return i;
            i = skip_ws(i);
            if (t_[i] == ']') {
                out_.push_back(']');
                return i + 1;
            }
            out_.push_back(',');
            ++i;
        }
    }

    // Members out of order are put in order here for objects this shallow; deeper ones are left
    // to the tree, so that reordering copies each byte a bounded number of times.
    static constexpr std::size_t kReorderDepth = 4;
    // What the buffers of reordering keep for the next object at most.
    static constexpr std::size_t kKeptBytes = 1 << 20;

    std::size_t object(std::size_t i) {
        ++depth_;
        const std::size_t start = out_.size();
        out_.push_back('{');
        i = skip_ws(i + 1);
        if (t_[i] == '}') {
            out_.push_back('}');
            --depth_;
            return i + 1;
        }
        // This object's members are members_[base, ...): a nested object's are pushed above
        // them and gone again before the next member of this one.
        const std::size_t base = members_.size();
        bool ordered = true;
        for (;;) {
            i = skip_ws(i);
            bool escaped = false;
            const std::size_t key_end = string_end_at(t_, i, &escaped);
            std::string_view key = t_.substr(i + 1, key_end - i - 2);
            if (escaped || (lossy_ && !is_valid_utf8(key))) {
                std::string scratch;
                key = json_string_text(t_.substr(i, key_end - i), scratch);
                keys_.push_front(lossy_ && !is_valid_utf8(key) ? utf8_lossy(key) : std::string(key));
                key = keys_.front();
            }
            if (members_.size() > base) {
                if (key <= members_.back().key) {
                    if (depth_ > kReorderDepth && !any_order_) return std::string_view::npos;
                    if (depth_ <= kReorderDepth) ordered = false;
                }
                out_.push_back(',');
            }
            members_.push_back({key, out_.size(), 0});
            string(i);
            out_.push_back(':');
            i = skip_ws(skip_ws(key_end) + 1);
            i = value(i);
            if (i == std::string_view::npos) return i;
            members_.back().end = out_.size();
            i = skip_ws(i);
            if (t_[i] == '}') break;
            ++i;
        }
        if (!ordered) {
            // As the tree keeps them: sorted by key, the last of equal keys. Rows often carry
            // such an object: its buffers are kept from one to the next.
            thread_local std::string written;
            thread_local std::vector<std::size_t> order;
            written.assign(out_, start);
            const auto members = std::span(members_).subspan(base);
            order.resize(members.size());
            for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
            // Equal keys stay in their order: the last one is the one kept.
            std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
                const int c = members[x].key.compare(members[y].key);
                return c < 0 || (c == 0 && x < y);
            });
            out_.resize(start + 1);
            bool first = true;
            for (std::size_t k = 0; k < order.size(); ++k) {
                if (k + 1 < order.size() && members[order[k]].key == members[order[k + 1]].key) continue;
                if (!first) out_.push_back(',');
                first = false;
                const Member& m = members[order[k]];
                out_.append(written, m.begin - start, m.end - m.begin);
            }
            if (written.capacity() > kKeptBytes) std::string().swap(written);
            if (order.capacity() > kKeptBytes / sizeof(std::size_t)) std::vector<std::size_t>().swap(order);
        }
        members_.resize(base);
        out_.push_back('}');
        --depth_;
        return i + 1;
    }

    // Part of a string's inner text, without lone surrogate escapes, as put_escaped writes it.
    void put_piece(std::string_view inner) {
        const std::size_t mark = out_.size();
        std::string quoted;
        quoted.reserve(inner.size() + 2);
        quoted.push_back('"');
        quoted += inner;
        quoted.push_back('"');
        std::string_view text = json_string_text(quoted, scratch_);
        if (lossy_ && !is_valid_utf8(text)) {
            lossy_scratch_ = utf8_lossy(text);
            text = lossy_scratch_;
        }
        put_escaped(out_, text);
        // put_escaped writes the quotes: only what is between them is this piece.
        out_.erase(mark, 1);
        out_.pop_back();
    }

    struct Member {
        std::string_view key;    // into t_ or keys_
        std::size_t begin, end;  // `"key":value` in out_
    };
    // Kept from one value to the next: most values have a member or two.
    static thread_local std::vector<Member> members_;
    std::forward_list<std::string> keys_;  // the keys that are not as they came, decoded
    std::size_t depth_ = 0;
    std::string_view t_;
    std::string& out_;
    bool lossy_, any_order_;
    std::string scratch_, lossy_scratch_;
};

thread_local std::vector<Writer::Member> Writer::members_;

// Where an accepted value that starts at `i` ends.
std::size_t value_end(std::string_view t, std::size_t i) {
    auto string_end = [&](std::size_t at) { return string_end_at(t, at); };
    if (t[i] == '"') return string_end(i);
    if (t[i] == '{' || t[i] == '[') {
        std::size_t depth = 0;
        for (;;) {
            const char c = t[i];
            if (c == '"') {
                i = string_end(i);
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if (c == '}' || c == ']') {
                if (--depth == 0) return i + 1;
            }
            ++i;
        }
    }
    i = digits_end(t, i + 1);
    while (i < t.size() && !is_ws(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
    return i;
}

}  // namespace

namespace {

// The object's length.
template <class Member>
std::size_t walk_members(std::string_view object, Member&& member) {
    std::size_t i = 1;
    for (;;) {
        while (is_ws(object[i]) || object[i] == ',') ++i;
        if (object[i] == '}') return i + 1;
        JsonMember m;
        const std::size_t key_end = string_end_at(object, i, &m.key_escaped);
        m.key = object.substr(i, key_end - i);
        i = key_end;
        while (is_ws(object[i]) || object[i] == ':') ++i;
        const std::size_t end = object[i] == '"' ? string_end_at(object, i, &m.value_escaped) : value_end(object, i);
        m.value = object.substr(i, end - i);
        member(m);
        i = end;
    }
}

}  // namespace

std::size_t json_members(std::string_view object, std::vector<JsonMember>& members) {
    members.clear();
    return walk_members(object, [&](const JsonMember& m) { members.push_back(m); });
}

std::size_t json_value_end(std::string_view text, std::size_t at) { return value_end(text, at); }

std::size_t json_next_element(std::string_view text, std::size_t at) {
    while (at < text.size() && (is_ws(text[at]) || text[at] == ',')) ++at;
    return at;
}

void for_each_json_member(std::string_view object,
                          const std::function<void(std::string_view key, std::string_view value)>& member) {
    std::string scratch;
    walk_members(object, [&](const JsonMember& m) { member(json_string_text(m.key, scratch), m.value); });
}

std::optional<std::vector<JsonSpan>> scan_json_array(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    std::vector<JsonSpan> elements;
    if (!Scanner(text, false).run([&](std::size_t b, std::size_t e) { elements.push_back({b, e}); }))
        return std::nullopt;
    return elements;
}

std::expected<JsonArrayIndex, std::string> index_json_array(std::string_view text) {
    JsonArrayIndex index;
    Scanner scanner(text, true);
    const bool ok = scanner.run([&](std::size_t begin, std::size_t) {
        if (index.count % JsonArrayIndex::kStride == 0) index.marks.push_back(begin);
        ++index.count;
    });
    if (!ok) return std::unexpected(scanner.problem());
    index.array = scanner.array();
    index.lossy = scanner.lossy();
    index.marks.shrink_to_fit();
    return index;
}

void json_array_block(std::string_view text, const JsonArrayIndex& index, std::size_t block,
                      std::vector<JsonSpan>& elements) {
    elements.clear();
    const std::size_t first = block * JsonArrayIndex::kStride;
    const std::size_t n = std::min(JsonArrayIndex::kStride, index.count - first);
    std::size_t i = index.marks[block];
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t end = value_end(text, i);
        elements.push_back({i, end});
        i = json_next_element(text, end);
    }
}

bool append_json_text(std::string& out, std::string_view value, bool lossy, bool any_order) {
    // What the reader skips around a value is not part of it: a byte order mark at the start
    // and JSON's own white space.
    if (value.starts_with("\xEF\xBB\xBF")) value.remove_prefix(3);
    auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!value.empty() && is_ws(value.front())) value.remove_prefix(1);
    while (!value.empty() && is_ws(value.back())) value.remove_suffix(1);
    const std::size_t mark = out.size();
    if (Writer(value, out, lossy, any_order).value(0) != std::string_view::npos) return true;
    out.resize(mark);
    return false;
}

std::string_view json_string_text(std::string_view value, std::string& scratch) {
    const std::string_view inner = value.substr(1, value.size() - 2);
    if (inner.find('\\') == std::string_view::npos) return inner;
    scratch.clear();
    for (std::size_t i = 0; i < inner.size();) {
        if (inner[i] != '\\') {
            scratch.push_back(inner[i++]);
            continue;
        }
        const char e = inner[i + 1];
        i += 2;
        switch (e) {
            case 'b': scratch.push_back('\b'); break;
            case 'f': scratch.push_back('\f'); break;
            case 'n': scratch.push_back('\n'); break;
            case 'r': scratch.push_back('\r'); break;
            case 't': scratch.push_back('\t'); break;
            case 'u': {
                std::uint32_t cp = hex4_at(inner, i);
                if (lone_surrogate_at(inner, i - 2)) {
                    scratch += "\xEF\xBF\xBD";
                    i += 4;
                    break;
                }
                i += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4_at(inner, i + 2) - 0xDC00);
                    i += 6;
                }
                put_utf8(scratch, static_cast<char32_t>(cp));
                break;
            }
            default: scratch.push_back(e);
        }
    }
    return scratch;
}

std::optional<std::int64_t> json_int64_text(std::string_view value) {
    std::int64_t v;
    const auto res = std::from_chars(value.data(), value.data() + value.size(), v);
    if (res.ec != std::errc() || res.ptr != value.data() + value.size()) return std::nullopt;
    return v;
}

}  // namespace quarn
