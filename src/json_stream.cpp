#include "json_stream.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <forward_list>
#include <span>
#include <vector>

#include "json.hpp"
#include "json_internal.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quarn {
namespace {

using json_internal::put_double;
using json_internal::put_escaped;

// Whether a number's digits before its exponent hold anything but zeros.
bool nonzero_mantissa(std::string_view number) {
    for (char c : number) {
        if (c == 'e' || c == 'E') break;
        if (c >= '1' && c <= '9') return true;
    }
    return false;
}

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

}  // namespace

namespace json_internal {

NumberEnd number_end(std::string_view t, std::size_t i) {
    auto digit_at = [&](std::size_t at) { return at < t.size() && t[at] >= '0' && t[at] <= '9'; };
    if (i < t.size() && t[i] == '-') ++i;
    if (!digit_at(i)) return {i, false, true};
    if (t[i] == '0') {
        ++i;
    } else {
        i = digits_end(t, i);
    }
    bool integer = true;
    if (i < t.size() && t[i] == '.') {
        integer = false;
        ++i;
        if (!digit_at(i)) return {i, false, integer};
        i = digits_end(t, i);
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        integer = false;
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (!digit_at(i)) return {i, false, integer};
        i = digits_end(t, i);
    }
    return {i, true, integer};
}

bool beyond_double_range(std::string_view number) {
    const std::string copy(number);
    return std::isinf(std::strtod(copy.c_str(), nullptr));
}

}  // namespace json_internal

namespace {

using json_internal::beyond_double_range;
using json_internal::number_end;

// From `at`, past the whole words of `t` in which `flagged` flags no byte, up to the first byte
// it flags; the bytes after the last whole word are left to the caller.
template <std::uint64_t (*flagged)(std::uint64_t)>
std::size_t skip_plain_words(std::string_view t, std::size_t at) {
    if constexpr (std::endian::native == std::endian::little) {
        while (at + 8 <= t.size()) {
            const std::uint64_t found = flagged(word_at(t, at));
            if (found != 0) return at + static_cast<std::size_t>(std::countr_zero(found)) / 8;
            at += 8;
        }
    }
    return at;
}

// Just past the closing quote of an accepted string that opens at `i`: the first quote not
// escaped. `escaped`, when given, tells whether the string holds a backslash.
std::size_t string_end_at(std::string_view t, std::size_t i, bool* escaped = nullptr) {
    std::size_t at = i + 1;
    for (;;) {
        at = skip_plain_words<quotes_of>(t, at);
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

std::uint32_t hex4_at(std::string_view s, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<std::uint32_t>(hex_digit_value(s[at + k]));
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
        array_ = i_ < t_.size() && t_[i_] == '[';
        if (!(array_ ? array(1, element) : value(0))) return fail();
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

    // The container that opens at i_ and closes with `close`, the `depth`-th one open: its
    // items, each read by `item` (false when it is not one), separated by commas.
    template <class Item>
    bool items(std::size_t depth, char close, Item&& item) {
        if (depth > kMaxJsonDepth) {
            deep_ = true;
            return false;
        }
        ++i_;
        skip_ws();
        if (i_ < t_.size() && t_[i_] == close) {
            ++i_;
            return true;
        }
        for (;;) {
            skip_ws();
            if (!item()) return fail();
            skip_ws();
            if (i_ < t_.size() && t_[i_] == ',') {
                ++i_;
                continue;
            }
            if (i_ < t_.size() && t_[i_] == close) {
                ++i_;
                return true;
            }
            return fail();
        }
    }

    bool object(std::size_t depth) {
        return items(depth, '}', [&] {
            if (i_ >= t_.size() || t_[i_] != '"' || !string()) return false;
            skip_ws();
            if (i_ >= t_.size() || t_[i_] != ':') return false;
            ++i_;
            skip_ws();
            return value(depth);
        });
    }

    // Calls `element(begin, end)` for each element.
    template <class Element>
    bool array(std::size_t depth, Element&& element) {
        return items(depth, ']', [&] {
            const std::size_t begin = i_;
            if (!value(depth)) return false;
            element(begin, i_);
            return true;
        });
    }

    bool array(std::size_t depth) {
        return array(depth, [](std::size_t, std::size_t) {});
    }

    int hex4() {
        if (t_.size() - i_ < 4) return -1;
        int v = 0;
        for (int k = 0; k < 4; ++k) {
            const int h = hex_digit_value(t_[i_ + static_cast<std::size_t>(k)]);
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
            i_ = skip_plain_words<specials_of>(t_, i_);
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

    bool number() {
        const std::size_t begin = i_;
        const auto [end, ok, integer] = number_end(t_, i_);
        i_ = end;
        if (!ok) return fail();
        const std::string_view text = t_.substr(begin, i_ - begin);
        // A number the tree would hold as a double must stay finite; the lenient reader keeps
        // any number's text.
        if (lenient_ || (integer && text.size() <= 18)) return true;
        if (integer && json_int64_text(text)) return true;
        if (integer && text[0] != '-') {
            std::uint64_t u;
            if (std::from_chars(text.data(), text.data() + text.size(), u).ec == std::errc()) return true;
        }
        if (!beyond_double_range(text)) return true;
        i_ = begin;
        return fail();
    }

    bool low_surrogate_at(std::size_t at) const {
        if (t_.substr(at, 2) != "\\u" || t_.size() - at < 6) return false;
        for (std::size_t k = 2; k < 6; ++k)
            if (hex_digit_value(t_[at + k]) < 0) return false;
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
