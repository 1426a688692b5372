#include "json_stream.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "json.hpp"
#include "json_internal.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quarn {
namespace {

using json_internal::put_double;
using json_internal::put_escaped_inner;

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
using json_internal::kHighs;
using json_internal::kOnes;
using json_internal::word_at;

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

using json_internal::beyond_double_range;
using json_internal::digits_end;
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

using json_internal::lone_surrogate_at;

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

// The text of the key that spans [i, end) of `t`, decoded (and with `lossy`, bytes that are not
// UTF-8 as U+FFFD), as the tree holds it; views `t` when it is as it came, else is built in `scratch`.
std::string_view key_text(std::string_view t, std::size_t i, std::size_t end, bool lossy, std::string& scratch) {
    const std::string_view quoted = t.substr(i, end - i);
    std::string_view key = json_string_text(quoted, scratch);
    if (lossy && !is_valid_utf8(key)) {
        scratch = utf8_lossy(key);
        key = scratch;
    }
    return key;
}

// About how much of a string's text is decoded at a time, and how much a writer lets its output
// grow before it offers it to be written away.
constexpr std::size_t kPieceBytes = 1 << 16;

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Calls `piece` with the decoded text of `inner`, the text between the quotes of an accepted
// string, in pieces of about kPieceBytes that split no character: with `lossy`, bytes that are
// not UTF-8 as U+FFFD. A lone surrogate escape is handed to `lone` as it came when it is given
// (after the text before it), else decoded as U+FFFD.
template <class Piece>
void decode_pieces(std::string_view inner, bool lossy, Piece&& piece,
                   const std::function<void(std::string_view)>* lone) {
    std::string buf;
    std::string repaired;
    auto flush = [&] {
        if (buf.empty()) return;
        if (lossy && !is_valid_utf8(buf)) {
            repaired = utf8_lossy(buf);
            piece(std::string_view(repaired));
        } else {
            piece(std::string_view(buf));
        }
        buf.clear();
    };
    std::size_t i = 0;
    while (i < inner.size()) {
        if (inner[i] != '\\') {
            std::size_t end = inner.find('\\', i);
            if (end == std::string_view::npos) end = inner.size();
            while (i < end) {
                if (buf.size() >= kPieceBytes) flush();
                std::size_t cut = std::min(end, i + (kPieceBytes - buf.size()));
                if (cut < end) {
                    // A character is at most four bytes: three continuation bytes before `cut`
                    // mean no character starts before it and goes on past it.
                    std::size_t back = cut;
                    for (int k = 0; k < 3 && back > i && continuation_byte(inner[back]); ++k) --back;
                    if (!continuation_byte(inner[back])) cut = back;
                    if (cut == i) {
                        flush();
                        continue;
                    }
                }
                buf.append(inner, i, cut - i);
                i = cut;
            }
            continue;
        }
        const char e = inner[i + 1];
        switch (e) {
            case 'b': buf.push_back('\b'); break;
            case 'f': buf.push_back('\f'); break;
            case 'n': buf.push_back('\n'); break;
            case 'r': buf.push_back('\r'); break;
            case 't': buf.push_back('\t'); break;
            case 'u': {
                if (lone_surrogate_at(inner, i)) {
                    if (lone != nullptr) {
                        flush();
                        (*lone)(inner.substr(i, 6));
                    } else {
                        buf += "\xEF\xBF\xBD";
                    }
                    i += 6;
                    continue;
                }
                std::uint32_t cp = hex4_at(inner, i + 2);
                if (is_high_surrogate(cp)) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4_at(inner, i + 8) - 0xDC00);
                    i += 6;
                }
                put_utf8(buf, static_cast<char32_t>(cp));
                i += 6;
                if (buf.size() >= kPieceBytes) flush();
                continue;
            }
            default: buf.push_back(e);
        }
        i += 2;
        if (buf.size() >= kPieceBytes) flush();
    }
    flush();
}

// What a writer must know of a value before it writes a byte of it: the objects whose members
// are out of order or repeated, which are written sorted (as the tree keeps them), and where
// the large members of those end, so that reading their members again stays linear.
class Shape {
public:
    Shape(std::string_view text, bool lossy) : t_(text), lossy_(lossy) { value(0); }

    bool unordered(std::size_t at) const {
        return !marks_.empty() && (marks_[at / 64] >> (at % 64) & 1) != 0;
    }
    // Where the member value that starts at `at` ends, when it is a large one of such an object.
    std::optional<std::size_t> end_of(std::size_t at) const {
        const auto it = ends_.find(at);
        if (it == ends_.end()) return std::nullopt;
        return it->second;
    }

private:
    static constexpr std::size_t kLarge = 256;

    std::size_t skip_ws(std::size_t i) const {
        while (is_ws(t_[i])) ++i;
        return i;
    }

    std::size_t value(std::size_t i) {
        switch (t_[i]) {
            case '"': return string_end_at(t_, i);
            case '{': return object(i);
            case '[': {
                i = skip_ws(i + 1);
                if (t_[i] == ']') return i + 1;
                for (;;) {
                    i = skip_ws(value(i));
                    if (t_[i] == ']') return i + 1;
                    i = skip_ws(i + 1);
                }
            }
            default: return value_end(t_, i);
        }
    }

    std::size_t object(std::size_t start) {
        std::size_t i = skip_ws(start + 1);
        if (t_[i] == '}') return i + 1;
        std::string scratch[2];
        std::string_view previous;
        bool first = true, ordered = true;
        std::vector<std::pair<std::size_t, std::size_t>> large;
        for (std::size_t k = 0;; ++k) {
            const std::size_t key_end = string_end_at(t_, i);
            const std::string_view key = key_text(t_, i, key_end, lossy_, scratch[k % 2]);
            if (!first && !(previous < key)) ordered = false;
            previous = key;
            first = false;
            const std::size_t begin = skip_ws(skip_ws(key_end) + 1);
            i = value(begin);
            if (i - begin >= kLarge) large.emplace_back(begin, i);
            i = skip_ws(i);
            if (t_[i] == '}') break;
            i = skip_ws(i + 1);
        }
        if (!ordered) {
            if (marks_.empty()) marks_.resize(t_.size() / 64 + 1);
            marks_[start / 64] |= std::uint64_t{1} << (start % 64);
            ends_.insert(large.begin(), large.end());
        }
        return i + 1;
    }

    std::string_view t_;
    bool lossy_;
    std::vector<std::uint64_t> marks_;  // a bit for each byte: an unordered object starts there
    std::unordered_map<std::size_t, std::size_t> ends_;
};

// Writes a value the Scanner accepted.
class Writer {
public:
    Writer(std::string_view text, std::string& out, bool lossy, const std::function<void(std::string&)>* drain)
        : t_(text), out_(out), lossy_(lossy), drain_(drain) {
        // Only a container holds objects.
        if (text[0] == '{' || text[0] == '[') shape_.emplace(text, lossy);
    }

    std::size_t value(std::size_t i) {
        switch (t_[i]) {
            case '"': return string(i);
            case '{': return shape_->unordered(i) ? sorted_object(i) : object(i);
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

    // Offers what is written so far to be written away.
    void drain() {
        if (drain_ != nullptr && out_.size() >= kPieceBytes) (*drain_)(out_);
    }

    std::size_t string(std::size_t i) {
        bool escaped = false;
        const std::size_t end = string_end_at(t_, i, &escaped);
        const std::string_view raw = t_.substr(i, end - i);
        if (!escaped && (!lossy_ || is_valid_utf8(raw))) {
            // Valid UTF-8 with no quote, backslash or control byte inside: already as written.
            for (std::size_t at = 0; at < raw.size(); at += kPieceBytes) {
                out_.append(raw, at, kPieceBytes);
                drain();
            }
            return end;
        }
        // A lone surrogate escape is written as it came: no character holds it.
        const std::function<void(std::string_view)> lone = [&](std::string_view escape) { out_ += escape; };
        out_.push_back('"');
        decode_pieces(raw.substr(1, raw.size() - 2), lossy_, [&](std::string_view piece) {
            put_escaped_inner(out_, piece);
            drain();
        }, &lone);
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
            // An integer keeps the text it came as, past 64 bits too (a double would change
            // it); only "-0" is written 0.
            out_ += text == "-0" ? std::string_view("0") : text;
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
            i = skip_ws(value(skip_ws(i)));
            drain();
            if (t_[i] == ']') {
                out_.push_back(']');
                return i + 1;
            }
            out_.push_back(',');
            ++i;
        }
    }

    // `"key":value` of the member whose key starts at `i`; where the member ends.
    std::size_t member(std::size_t i) {
        const std::size_t key_end = string(i);
        out_.push_back(':');
        const std::size_t end = value(skip_ws(skip_ws(key_end) + 1));
        drain();
        return end;
    }

    // An object whose members are in strictly ascending order, as they came.
    std::size_t object(std::size_t i) {
        out_.push_back('{');
        i = skip_ws(i + 1);
        if (t_[i] == '}') {
            out_.push_back('}');
            return i + 1;
        }
        for (bool first = true;; first = false) {
            if (!first) out_.push_back(',');
            i = skip_ws(member(skip_ws(i)));
            if (t_[i] == '}') break;
            ++i;
        }
        out_.push_back('}');
        return i + 1;
    }

    // An object with members out of order or repeated, as the tree keeps it: sorted by key,
    // the last of equal keys. Its members are found again from the keys' places.
    std::size_t sorted_object(std::size_t start) {
        // Offsets from the object's start: four bytes a member, whatever its size.
        std::vector<std::uint32_t> keys;
        std::size_t i = skip_ws(start + 1);
        for (;;) {
            keys.push_back(static_cast<std::uint32_t>(i - start));
            const std::size_t begin = skip_ws(skip_ws(string_end_at(t_, i)) + 1);
            const auto large = shape_->end_of(begin);
            i = skip_ws(large ? *large : value_end(t_, begin));
            if (t_[i] == '}') break;
            i = skip_ws(i + 1);
        }
        const std::size_t end = i + 1;
        std::string a, b;
        auto key_of = [&](std::uint32_t offset, std::string& scratch) {
            const std::size_t at = start + offset;
            return key_text(t_, at, string_end_at(t_, at), lossy_, scratch);
        };
        // Equal keys stay in their order, so that the last one is the one kept.
        std::sort(keys.begin(), keys.end(), [&](std::uint32_t x, std::uint32_t y) {
            const int c = key_of(x, a).compare(key_of(y, b));
            return c < 0 || (c == 0 && x < y);
        });
        out_.push_back('{');
        bool first = true;
        for (std::size_t k = 0; k < keys.size(); ++k) {
            if (k + 1 < keys.size() && key_of(keys[k], a) == key_of(keys[k + 1], b)) continue;
            if (!first) out_.push_back(',');
            first = false;
            member(start + keys[k]);
        }
        out_.push_back('}');
        return end;
    }

    std::string_view t_;
    std::string& out_;
    bool lossy_;
    const std::function<void(std::string&)>* drain_;
    std::optional<Shape> shape_;
};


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

void append_json_text(std::string& out, std::string_view value, bool lossy,
                      const std::function<void(std::string&)>* drain) {
    // What the reader skips around a value is not part of it: a byte order mark at the start
    // and JSON's own white space.
    if (value.starts_with("\xEF\xBB\xBF")) value.remove_prefix(3);
    while (!value.empty() && is_ws(value.front())) value.remove_prefix(1);
    while (!value.empty() && is_ws(value.back())) value.remove_suffix(1);
    Writer(value, out, lossy, drain).value(0);
}

void for_each_string_piece(std::string_view value, bool lossy, const std::function<void(std::string_view)>& piece) {
    decode_pieces(value.substr(1, value.size() - 2), lossy, piece, nullptr);
}

std::string_view json_string_text(std::string_view value, std::string& scratch) {
    const std::string_view inner = value.substr(1, value.size() - 2);
    if (inner.find('\\') == std::string_view::npos) return inner;
    scratch.clear();
    decode_pieces(inner, false, [&](std::string_view piece) { scratch += piece; }, nullptr);
    return scratch;
}

std::string_view json_member_text(std::string_view object, std::string_view key) {
    if (object.empty() || object[0] != '{') return {};
    std::string_view found;
    std::string scratch;
    walk_members(object, [&](const JsonMember& m) {
        const std::string_view name = m.key_escaped ? json_string_text(m.key, scratch) : m.key.substr(1, m.key.size() - 2);
        if (name == key) found = m.value;
    });
    return found;
}

std::string_view json_text_at(std::string_view text, std::string_view pointer) {
    while (!text.empty() && is_ws(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ws(text.back())) text.remove_suffix(1);
    while (!pointer.empty() && !text.empty()) {
        pointer.remove_prefix(1);  // the "/"
        const auto slash = pointer.find('/');
        text = json_member_text(text, pointer.substr(0, slash));
        pointer = slash == std::string_view::npos ? std::string_view() : pointer.substr(slash);
    }
    return text;
}

void for_each_json_element(std::string_view array, const std::function<void(std::string_view)>& element) {
    if (array.empty() || array[0] != '[') return;
    std::size_t i = json_next_element(array, 1);
    while (array[i] != ']') {
        const std::size_t end = value_end(array, i);
        element(array.substr(i, end - i));
        i = json_next_element(array, end);
    }
}

std::expected<JsonText, std::string> read_json_text(std::string text) {
    auto index = index_json_array(text);
    if (!index) return std::unexpected(index.error());
    return JsonText{std::move(text), index->lossy};
}

std::optional<std::int64_t> json_int64_text(std::string_view value) {
    std::int64_t v;
    const auto res = std::from_chars(value.data(), value.data() + value.size(), v);
    if (res.ec != std::errc() || res.ptr != value.data() + value.size()) return std::nullopt;
    return v;
}

}  // namespace quarn
