#include "json.hpp"

#include <charconv>
#include <cmath>

#include "helpers.hpp"

namespace quarn {
namespace {

void put_string(std::string& out, std::string_view raw) {
    std::string repaired;
    if (!is_valid_utf8(raw)) raw = repaired = utf8_lossy(raw);
    out.push_back('"');
    for (unsigned char c : raw) {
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
            // nlohmann's object is a std::map: keys already in ascending byte order.
            out.push_back('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out.push_back(',');
                first = false;
                put_string(out, it.key());
                out.push_back(':');
                put(out, it.value());
            }
            out.push_back('}');
            break;
        }
        case T::binary: out += "null"; break;
        case T::discarded: out += "null"; break;
    }
}

}  // namespace

std::string dump_json(const nlohmann::json& value) {
    std::string out;
    put(out, value);
    return out;
}

void append_json(std::string& out, const nlohmann::json& value) { put(out, value); }

nlohmann::json parse_json(std::string_view text) {
    return nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
}

std::expected<nlohmann::json, std::string> parse_json_explained(std::string_view text) {
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        std::string what = e.what();
        // Drop the library's "[json.exception.parse_error.101] " tag.
        if (!what.empty() && what.front() == '[') {
            const auto close = what.find("] ");
            if (close != std::string::npos) what.erase(0, close + 2);
        }
        return std::unexpected(what);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace quarn
