#include "json.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <set>
#include <vector>

#include "json_internal.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quarn {

namespace {

using json_internal::put_double;
using json_internal::put_escaped;

void put_string(std::string& out, std::string_view raw) {
    if (is_valid_utf8(raw)) {
        put_escaped(out, raw);
    } else {
        put_escaped(out, utf8_lossy(raw));
    }
}

void put(std::string& out, const JsonValue& v);

// Keys are repaired first, then sorted; of keys that become one, one member is written:
// the one whose key needed no repair, else the first in the original order.
void put_repaired_members(std::string& out, const JsonValue::object_t& members) {
    struct Member {
        std::string key;
        bool repaired;
        const JsonValue* value;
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

void put(std::string& out, const JsonValue& v) {
    using T = JsonValue::value_t;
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
            const auto& members = v.get_ref<const JsonValue::object_t&>();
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

std::string shown_number(std::string_view text) {
    constexpr std::size_t kShown = 40;
    if (text.size() <= kShown) return std::string(text);
    return std::string(text.substr(0, kShown)) + "…";
}

bool is_integer_literal(std::string_view text) { return text.find_first_of(".eE") == std::string_view::npos; }

// The library's SAX interface: notes the first member or number that would not be written back as read.
struct RoundTripCheck {
    std::optional<std::string> problem;
    std::optional<std::string> range_problem;  // the parse stops at a number beyond the double range
    std::vector<std::set<std::string>> keys;

    void note(std::string why) {
        if (!problem) problem = std::move(why);
    }

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(JsonValue::number_integer_t) { return true; }
    bool number_unsigned(JsonValue::number_unsigned_t) { return true; }
    bool number_float(JsonValue::number_float_t value, const JsonValue::string_t& text) {
        // The lexer reads an integer that no 64-bit type holds as a float.
        if (is_integer_literal(text)) {
            note("integer " + shown_number(text) + " is outside the 64-bit range");
            return true;
        }
        const Decimal read = decimal_of(text);
        for (const std::string& written : {JsonValue(value).dump(), dump_json(JsonValue(value))}) {
            if (decimal_of(written) != read) {
                note("number " + shown_number(text) + " would be written back as " + written);
                break;
            }
        }
        return true;
    }
    bool string(JsonValue::string_t&) { return true; }
    bool binary(JsonValue::binary_t&) { return true; }
    bool start_object(std::size_t) {
        keys.emplace_back();
        return true;
    }
    bool key(JsonValue::string_t& name) {
        if (!keys.back().insert(name).second) note("duplicate member " + dump_json(JsonValue(name)));
        return true;
    }
    bool end_object() {
        keys.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return true; }
    bool end_array() { return true; }
    bool parse_error(std::size_t, const std::string& token, const JsonValue::exception& error) {
        // 406: the library's "number overflow", a number it cannot hold as a finite double.
        if (error.id == 406) {
            range_problem = (is_integer_literal(token) ? "integer " + shown_number(token) + " is outside the 64-bit range"
                                                       : "number " + shown_number(token) + " is outside the double range");
        }
        return false;
    }
};

}  // namespace

std::string dump_json(const JsonValue& value) {
    std::string out;
    put(out, value);
    return out;
}

void append_json(std::string& out, const JsonValue& value) { put(out, value); }

std::string dump_json_in_order(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

JsonValue parse_json(std::string_view text, const JsonValue::parser_callback_t& callback) {
    if (limit_problem(text)) return JsonValue(JsonValue::value_t::discarded);
    return JsonValue::parse(text.begin(), text.end(), callback, false);
}

std::expected<JsonValue, std::string> parse_json_explained(std::string_view text) {
    if (auto problem = limit_problem(text)) return std::unexpected(std::move(*problem));
    try {
        return JsonValue::parse(text);
    } catch (const std::bad_alloc&) {
        throw;  // not a property of the text: the command ends with "out of memory"
    } catch (const JsonValue::exception& e) {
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

// What of `text` the tree cannot read but an answer may carry: the numbers that no double
// holds, outside strings, and the surrogate escapes without their pair, inside them. Only a
// whole token of the number grammar counts, so that no invalid text becomes valid once they are
// replaced.
struct Unreadable {
    std::vector<std::pair<std::size_t, std::size_t>> numbers;  // [begin, end)
    std::vector<std::size_t> surrogates;
};
Unreadable unreadable_parts(std::string_view text) {
    Unreadable found;
    auto in_token = [](char c) { return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; };
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] != '\\') continue;
                if (json_internal::lone_surrogate_at(text, i)) {
                    found.surrogates.push_back(i);
                } else if (const long u = json_internal::escaped_unit_at(text, i); u >= 0xD800 && u <= 0xDBFF) {
                    i += 6;  // its pair's escape: not one on its own
                }
                ++i;
            }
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
        if (token.size() > 4) {
            const auto number = json_internal::number_end(token, 0);
            if (number.ok && number.end == token.size() && json_internal::beyond_double_range(token))
                found.numbers.push_back({i, end});
        }
        i = end;
    }
    return found;
}

}  // namespace

std::expected<JsonValue, std::string> parse_json_answer(std::string_view text) {
    const auto [beyond, surrogates] = unreadable_parts(text);
    if (beyond.empty() && surrogates.empty()) return parse_json_explained(text);
    // Each in a place of the same length, so that the offsets of any error stay those of the
    // text received: a lone surrogate escape as the one of U+FFFD, and a number as "null" and
    // spaces (every one is longer than "null").
    std::string copy(text);
    for (const std::size_t at : surrogates) copy.replace(at, 6, "\\ufffd");
    for (const auto& [begin, end] : beyond) {
        copy.replace(begin, 4, "null");
        std::fill(copy.begin() + static_cast<std::ptrdiff_t>(begin + 4), copy.begin() + static_cast<std::ptrdiff_t>(end),
                  ' ');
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
    const bool parsed = JsonValue::sax_parse(text.begin(), text.end(), &check);
    if (!parsed && !check.range_problem) return std::nullopt;
    if (check.problem) return check.problem;
    return check.range_problem;
}
}  // namespace quarn
