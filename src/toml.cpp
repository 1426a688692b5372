/*
 * Parses TOML text into a Document that keeps the source text and a pool of 32-bit words. While
 * parsing, the Parser keeps each table or array that is still open in a slot of tables_ or
 * arrays_. A container is committed into the pool once it can no longer change: inline ones at
 * their closing bracket, all others at the end through commit_table(0). A value word holds its
 * Type in the top four bits and, below those, a text offset (for scalars) or a pool index (for
 * containers). Strings whose decoded form differs from their text are copied to own_ and looked up
 * through owned_. Numbers and date-times are re-parsed from the text by Parser::evaluate each time
 * they are read.
 */
#include "toml.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quarn::toml {

namespace detail {

// Bits of TableData::flags. A table made with none of them, as an intermediate step of a header
// path, can later take kExplicit from its own header or kDotted from dotted keys.
enum TableFlags : std::uint8_t {
    kExplicit = 1,  // defined by a [header] or as an element of an array of tables
    kDotted = 2,    // created or extended by dotted keys in section `section`
    kInline = 4,    // an inline table: nothing may be added to it once it is closed
};

// Line and column at every kStride-th byte, so that a position costs at most kStride steps.
struct Lines {
    // Guarantees that the marks are built at most once, even when positions of a const Document
    // are asked for from several threads.
    std::once_flag once;
    // marks[2k] and marks[2k + 1] hold the line and column of byte k * kStride.
    std::vector<std::uint32_t> marks;  // line, column pairs
};
// For example, offset 130 starts from the mark of byte 128 and walks two bytes.
constexpr std::size_t kStride = 64;

// A committed container's head as decoded from the pool. The short form is two words (offset, then
// count << 20 | length); the wide form is four words, with kWide in the second.
struct Head {
    std::uint32_t offset;
    std::uint32_t length;
    std::uint32_t count;
    std::uint32_t first;  // the first value (a table: key) in the pool
};

}  // namespace detail

using detail::Head;

namespace {

// The document limit keeps offsets and pool indexes in the low 28 bits of a word.
constexpr std::uint32_t kMaxSize = 1u << 28;
// Set in StrRef::length when the name lies in own_ rather than in the text.
constexpr std::uint32_t kOwnBit = 0x80000000u;
// In Val::work, marks a closed value, whose word is final.
constexpr std::uint32_t kNone = ~0u;
// Marks an empty slot of a table's hash index.
constexpr std::uint64_t kNoSlot = ~0ull;
constexpr std::size_t kIndexFrom = 8;  // smaller tables are searched linearly
// Marks a four-word head. A short head's second word stays below bit 30, since its count is under
// 1 << 10.
constexpr std::uint32_t kWide = 1u << 31;

// The type goes into the top four bits and `at`, which is below kMaxSize, into the rest.
std::uint32_t word_of(Type type, std::uint32_t at) { return static_cast<std::uint32_t>(type) << 28 | at; }

// A name or string as the parser keeps it: in the text or (kOwnBit in length) in own_.
struct StrRef {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
};

// A value while its document is parsed: its word, or a table or array still open.
struct Val {
    // For an open value, only the type bits count: open_value leaves the offset at zero until the
    // value is committed.
    std::uint32_t word = 0;
    // The slot in tables_ or arrays_ while the value is open.
    std::uint32_t work = kNone;
};

struct Entry {
    StrRef name;
    // The text offset of the key as written. The pool stores this offset rather than a name, and
    // key_name and key_length rescan the text from it.
    std::uint32_t key_at = 0;
    Val value;
};

struct TableData {
    std::vector<Entry> entries;
    // Open addressing: a hash's high half, then the entry; built once a table grows. The high
    // half also chooses the slot, so that growing never hashes a name again.
    std::vector<std::uint64_t> index;
    std::uint32_t checked = 0;  // entries[checked, end) are not yet checked for duplicates nor indexed
    // offset and length span the header or key that made the table, and Node::position reports
    // that span.
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    // The value of section_ when dotted keys last made or extended the table; is_explicit compares
    // it with the current one.
    std::uint32_t section = 0;
    // Nesting level, counted from the root at zero; new_table refuses anything beyond kMaxDepth.
    std::uint16_t depth = 0;
    std::uint8_t flags = 0;
};

struct ArrayData {
    std::vector<Val> items;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    std::uint16_t depth = 0;
    // True for arrays made by [[header]]. Only these accept further [[...]] elements and can be
    // stepped through by a header path.
    bool of_tables = false;
};

// What a number or date-time denotes; worked out again from its text when asked for.
struct Scalar {
    // Only the field that matches `type` is meaningful.
    Type type = Type::Integer;
    std::int64_t integer = 0;
    double floating = 0;
    DateTime datetime;
};

// A per-process seed, so that keys chosen to collide cannot make lookups quadratic.
std::uint64_t hash_seed() {
    // Computed once, on the first call, from a steady-clock reading mixed with the address of a
    // stack variable.
    static const std::uint64_t seed = [] {
        const auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        int local = 0;
        return (t * 0x9E3779B97F4A7C15ull) ^ reinterpret_cast<std::uintptr_t>(&local) ^ 0x243F6A8885A308D3ull;
    }();
    return seed;
}

// Eight bytes of `p` as one little-endian word, whatever the machine's byte order.
std::uint64_t load8(const char* p) {
    std::uint64_t w = 0;
    // memcpy allows an unaligned read. The caller must make sure that eight bytes are readable.
    std::memcpy(&w, p, 8);
    // Byte i of the text always lands in bits 8i to 8i+7, so countr_zero(mask) / 8 gives the index
    // of the first marked byte.
    if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
    return w;
}

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHigh = 0x8080808080808080ull;
// The high bit of every byte of `w` that is zero, and of no other.
std::uint64_t zero_bytes(std::uint64_t w) { return ~(((w & ~kHigh) + ~kHigh) | w) & kHigh; }
// How many bytes of a zero_bytes()-like mask are set: a multiply sums them into the top byte
// (a population count instruction is not in every target's base set).
int count_marked(std::uint64_t mask) { return static_cast<int>(((mask >> 7) * kOnes) >> 56); }

std::uint64_t hash_of(std::string_view s) {
    // A word at a time: each step (xor, odd multiply, xor-shift) is a bijection of the state.
    std::uint64_t h = hash_seed() ^ s.size();
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        h = (h ^ load8(s.data() + i)) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
    }
    // The last one to seven bytes are packed by hand in the same little-endian order, because
    // load8 would read past the end.
    if (i < s.size()) {
        std::uint64_t w = 0;
        for (std::size_t k = s.size(); k > i; --k) w = w << 8 | static_cast<unsigned char>(s[k - 1]);
        h = (h ^ w) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
    }
    // A final mix, so that the high half, which both chooses the slot and is stored in it, depends
    // on every input bit.
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 33);
}

enum CharClass : std::uint8_t { kBare = 1, kToken = 2 };
// Built at compile time. Letters, digits, '-' and '_' are both bare and token characters. '.', '+'
// and ':' are token characters only, so that 1.5e+6 or 07:32:00 is scanned as one run.
constexpr auto kClass = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        const bool bare = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>((bare ? kBare | kToken : 0) |
                                                                    (c == '.' || c == '+' || c == ':' ? kToken : 0));
    }
    return t;
}();
bool is_bare(char c) { return kClass[static_cast<unsigned char>(c)] & kBare; }

// The high bit of every byte of `w` that is a bare-key character.
std::uint64_t bare_bytes(std::uint64_t w) {
    const std::uint64_t low = w & ~kHigh;  // seven bits a byte: the sums below carry into no neighbour
    // The high bit of each byte of `v` (seven-bit bytes) within [lo, hi].
    auto in = [](std::uint64_t v, unsigned lo, unsigned hi) {
        // For seven-bit v, the first sum sets a byte's high bit when v >= lo, and the second sets
        // it when v > hi. Together they mark lo <= v <= hi, and no sum reaches the next byte.
        return (v + kOnes * (0x80 - lo)) & ~(v + kOnes * (0x7F - hi)) & kHigh;
    };
    const std::uint64_t ascii = ~w & kHigh;
    // OR-ing in 0x20 maps A-Z onto a-z without moving any other byte into a-z. The ascii mask
    // drops bytes of 0x80 and above, whose low seven bits could fall in range. '-' and '_' are
    // matched exactly.
    return ((in(low | kOnes * 0x20, 'a', 'z') | in(low, '0', '9')) & ascii) | zero_bytes(w ^ (kOnes * '-')) |
           zero_bytes(w ^ (kOnes * '_'));
}

// The end of the run of bare-key characters that starts at `at`.
std::size_t bare_end(std::string_view text, std::size_t at) {
    for (; at + 8 <= text.size(); at += 8) {
        const std::uint64_t other = ~bare_bytes(load8(text.data() + at)) & kHigh;
        // The first non-bare byte: for "ab=c...", `other` has bit 23 set, and 23 / 8 = 2.
        if (other != 0) return at + static_cast<std::size_t>(std::countr_zero(other)) / 8;
    }
    while (at < text.size() && is_bare(text[at])) ++at;
    return at;
}
// The characters of a number's or date-time's token.
bool is_token(char c) { return kClass[static_cast<unsigned char>(c)] & kToken; }

// Line and column moved over the bytes [from, to) of `text`: a line feed starts a new line,
// and every byte but a UTF-8 continuation byte is a column.
void advance(std::string_view text, std::size_t from, std::size_t to, std::uint32_t& line, std::uint32_t& column) {
    std::size_t i = from;
    for (; i + 8 <= to; i += 8) {
        const std::uint64_t w = load8(text.data() + i);
        // Shifting left moves each byte's bit 6 under its bit 7, so this marks bytes whose top two
        // bits are 10.
        const std::uint64_t cont = w & ~(w << 1) & kHigh;  // 10xxxxxx
        const std::uint64_t feeds = zero_bytes(w ^ (kOnes * '\n'));
        if (feeds == 0) {
            column += static_cast<std::uint32_t>(8 - count_marked(cont));
            continue;
        }
        line += static_cast<std::uint32_t>(count_marked(feeds));
        // Only the bytes after the last line feed in the word count toward the new line's column.
        const int last = (63 - std::countl_zero(feeds)) / 8;  // the last line feed's byte
        // A shift by 64 would be undefined, so a line feed in byte 7 leaves no bytes after it.
        const std::uint64_t after = last == 7 ? 0 : ~0ull << (8 * last + 8);
        // For example, a line feed in byte 5 followed by two plain bytes gives column 1 + 2 = 3,
        // the column of the next byte.
        column = static_cast<std::uint32_t>(1 + (7 - last) - count_marked(cont & after));
    }
    for (; i < to; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            // Continuation bytes add nothing, so columns count code points.
            column += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        }
    }
}
// A date begins with four digits and '-', a time with two digits and ':'; no number does
// (a float's exponent sign can stand fifth too, as in 1.5e-6).
bool date_shaped(std::string_view tok) {
    return tok.size() >= 5 && is_digit(tok[0]) && is_digit(tok[1]) && is_digit(tok[2]) && is_digit(tok[3]) &&
           tok[4] == '-';
}
bool time_shaped(std::string_view tok) { return tok.size() >= 3 && is_digit(tok[0]) && is_digit(tok[1]) && tok[2] == ':'; }
// Where the number or date-time token at `at` ends.
std::size_t token_end(std::string_view text, std::size_t at) {
    // Stops at the first byte outside the token class; a space is never in it.
    std::size_t end = at;
    while (end < text.size() && is_token(text[end])) ++end;
    // A date, a space and a time are one date-time.
    if (end - at == 10 && date_shaped(text.substr(at, 10)) && end + 3 < text.size() && text[end] == ' ' &&
        time_shaped(text.substr(end + 1, 3))) {
        end += 1;
        while (end < text.size() && is_token(text[end])) ++end;
    }
    return end;
}

std::string key_text(std::string_view name) {
    bool bare = !name.empty();
    for (const char c : name) bare = bare && is_bare(c);
    if (bare) return std::string(name);
    std::string out = "\"";
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            static constexpr char kHex[] = "0123456789ABCDEF";
            out += "\\u00";
            out += kHex[u >> 4];
            out += kHex[u & 0xF];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Gregorian leap years.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// `m` must be between 1 and 12; datetime() checks the month before asking.
int days_in(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

}  // namespace

// ---- the document and its views ----

Document::Document() = default;
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

// The first call builds the marks; each call then walks from the nearest mark at or below
// `offset`, at most kStride - 1 bytes. The build loop adds a mark for every multiple of kStride up
// to the text's size, so an offset equal to the size still finds its block.
Position Document::locate(std::uint32_t offset, std::uint32_t length) const {
    std::call_once(lines_->once, [this] {
        auto& marks = lines_->marks;
        marks.reserve((text_.size() / detail::kStride + 1) * 2);
        std::uint32_t line = 1;
        std::uint32_t column = 1;
        for (std::size_t i = 0;; i += detail::kStride) {
            marks.push_back(line);
            marks.push_back(column);
            if (i + detail::kStride > text_.size()) break;
            advance(text_, i, i + detail::kStride, line, column);
        }
    });
    const std::size_t block = offset / detail::kStride;
    Position p;
    p.line = lines_->marks[block * 2];
    p.column = lines_->marks[block * 2 + 1];
    advance(text_, block * detail::kStride, offset, p.line, p.column);
    p.offset = offset;
    p.length = length;
    return p;
}

void Document::push(std::uint32_t word) {
    // A new chunk is allocated whenever pool_size_ reaches a chunk boundary. Growth never moves
    // the words already written, and each slot is written before anything reads it.
    if ((pool_size_ >> kChunkBits) == chunks_.size()) {
        chunks_.push_back(std::make_unique_for_overwrite<std::uint32_t[]>(1u << kChunkBits));
    }
    chunks_[pool_size_ >> kChunkBits][pool_size_ & ((1u << kChunkBits) - 1)] = word;
    ++pool_size_;
}

// In the short form, the count takes ten bits (up to 1023) and the length twenty; head() in the
// Parser writes the wide form when either does not fit.
Head Document::head(std::uint32_t at) const {
    const std::uint32_t meta = pool(at + 1);
    if (meta & kWide) return Head{pool(at), pool(at + 2), pool(at + 3), at + 4};
    return Head{pool(at), meta & 0xFFFFFu, (meta >> 20) & 0x3FFu, at + 2};
}

std::string_view Document::owned(std::uint32_t at) const {
    // owned_ is filled in document order as strings are parsed, so it is sorted by text offset and
    // can be binary-searched.
    const auto it = std::lower_bound(owned_.begin(), owned_.end(), at, [](const Owned& o, std::uint32_t x) { return o.at < x; });
    // A null data pointer means "not owned". An owned string that decodes to empty still has a
    // non-null pointer into own_.
    if (it == owned_.end() || it->at != at) return {};
    return std::string_view(own_).substr(it->offset, it->length);
}

// One past the closing quote of the (valid) string written at `at`.
std::uint32_t Document::string_end(std::uint32_t at) const {
    const char quote = text_[at];
    const bool basic = quote == '"';
    const bool multi = at + 2 < text_.size() && text_[at + 1] == quote && text_[at + 2] == quote;
    std::size_t i = at + (multi ? 3 : 1);
    for (;;) {
        const char c = text_[i];
        if (basic && c == '\\') {
            // Skipping the byte after a backslash keeps \" from ending a basic string.
            i += 2;
        } else if (c != quote) {
            ++i;
        } else if (!multi) {
            return static_cast<std::uint32_t>(i + 1);
        } else {
            std::size_t run = 0;
            while (i + run < text_.size() && text_[i + run] == quote) ++run;
            if (run >= 3) return static_cast<std::uint32_t>(i + run);
            i += run;
        }
    }
}

// Numbers and date-times are tokenized again, since the pool keeps only their offsets.
std::uint32_t Document::scalar_length(std::uint32_t at, Type type) const {
    switch (type) {
        case Type::String: return string_end(at) - at;
        case Type::Boolean: return text_[at] == 't' ? 4 : 5;
        default: break;
    }
    return static_cast<std::uint32_t>(token_end(text_, at) - at);
}

std::string_view Document::key_name(std::uint32_t at, std::uint32_t length) const {
    const char c = text_[at];
    if (c == '"' || c == '\'') {
        // Only basic keys can hold escapes, so only they are looked up in owned_. Literal keys are
        // always the text between their quotes.
        if (c == '"' && !owned_.empty()) {
            if (const auto o = owned(at); o.data() != nullptr) return o;
        }
        // `length` includes both quotes.
        return text_.substr(at + 1, length - 2);
    }
    return text_.substr(at, length);
}

// The length of the key as written, quotes included, found by rescanning the text.
std::uint32_t Document::key_length(std::uint32_t at) const {
    const char c = text_[at];
    if (c == '"' || c == '\'') return string_end(at) - at;
    return static_cast<std::uint32_t>(bare_end(text_, at) - at);
}

// Containers report their stored span, a header or the brackets; scalars report their own token.
Position Node::position() const {
    if (type() == Type::Array || type() == Type::Table) {
        const Head h = doc_->head(at());
        return doc_->locate(h.offset, h.length);
    }
    return doc_->locate(at(), doc_->scalar_length(at(), type()));
}

std::string_view Node::source() const {
    const Position p = position();
    return doc_->text_.substr(p.offset, p.length);
}

std::string_view Node::string() const {
    if (type() != Type::String) std::abort();
    const std::string_view text = doc_->text_;
    const std::uint32_t from = at();
    // A decoded copy, when there is one, takes precedence over the raw text.
    if (!doc_->owned_.empty()) {
        if (const auto o = doc_->owned(from); o.data() != nullptr) return o;
    }
    const std::uint32_t end = doc_->string_end(from);
    const char quote = text[from];
    // An empty single-line string "" also begins with two quote characters; the length test of at
    // least six tells it apart from a multi-line one.
    if (!(end - from >= 6 && text[from + 1] == quote && text[from + 2] == quote)) return text.substr(from + 1, end - from - 2);
    std::uint32_t content = from + 3;
    // As in the parser, a line end right after the opening delimiter is not part of the content.
    if (text[content] == '\n') {
        content += 1;
    } else if (text[content] == '\r' && text[content + 1] == '\n') {
        content += 2;
    }
    // Up to two quotes just before the closing three belong to the content.
    return text.substr(content, end - 3 - content);
}

bool Node::boolean() const {
    if (type() != Type::Boolean) std::abort();
    return doc_->text_[at()] == 't';
}

Array Node::array() const {
    if (type() != Type::Array) std::abort();
    return Array(doc_, at());
}

Table Node::table() const {
    if (type() != Type::Table) std::abort();
    return Table(doc_, at());
}

std::size_t Table::size() const { return doc_->head(index_).count; }

// Each pair takes two words after the head, the key's text offset and then the value's word. An
// index out of range aborts.
Item Table::operator[](std::size_t i) const {
    const Head h = doc_->head(index_);
    if (i >= h.count) std::abort();
    const std::uint32_t key = doc_->pool(h.first + 2 * i);
    const std::uint32_t length = doc_->key_length(key);
    return Item{doc_->key_name(key, length), doc_->locate(key, length), Node(doc_, doc_->pool(h.first + 2 * i + 1))};
}

// A linear scan that compares decoded names; the parser's hash index is not part of the Document.
std::optional<Node> Table::find(std::string_view key) const {
    const Head h = doc_->head(index_);
    for (std::uint32_t i = 0; i < h.count; ++i) {
        const std::uint32_t at = doc_->pool(h.first + 2 * i);
        if (doc_->key_name(at, doc_->key_length(at)) == key) return Node(doc_, doc_->pool(h.first + 2 * i + 1));
    }
    return std::nullopt;
}

std::size_t Array::size() const { return doc_->head(index_).count; }

// Each element takes one word after the head.
Node Array::operator[](std::size_t i) const {
    const Head h = doc_->head(index_);
    if (i >= h.count) std::abort();
    return Node(doc_, doc_->pool(h.first + i));
}

// ---- reports ----

namespace {

// Counts code points by skipping UTF-8 continuation bytes.
std::size_t chars_in(std::string_view s) {
    std::size_t n = 0;
    for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// Line and column of a byte offset, counted from the start.
Position locate_from_start(std::string_view text, std::size_t offset, std::size_t length) {
    // Counts from the start of the text without the marks; it is used only when building an error.
    offset = std::min(offset, text.size());
    const std::size_t line_start = offset == 0 ? 0 : text.rfind('\n', offset - 1) + 1;  // npos + 1 == 0
    Position p;
    p.line = static_cast<std::uint32_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n') + 1);
    p.column = static_cast<std::uint32_t>(chars_in(text.substr(line_start, offset - line_start)) + 1);
    p.offset = static_cast<std::uint32_t>(offset);
    p.length = static_cast<std::uint32_t>(length);
    return p;
}

}  // namespace

std::string report(std::string_view text, const Position& where, std::string_view message) {
    const std::size_t offset = std::min<std::size_t>(where.offset, text.size());
    const std::size_t line_start = offset == 0 ? 0 : text.rfind('\n', offset - 1) + 1;
    std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    std::string_view line = text.substr(line_start, line_end - line_start);
    // The CR of a CRLF is left out of the echoed line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t from = offset - line_start;
    const std::size_t room = from < line.size() ? line.size() - from : 0;
    const std::size_t carets = std::max<std::size_t>(1, std::min<std::size_t>(where.length, room));
    const std::string number = std::to_string(where.line);
    const std::string gutter = std::string(number.size() + 1, ' ') + "|";
    std::string out = "TOML parse error at line " + number + ", column " + std::to_string(where.column) + "\n";
    out += gutter + "\n";
    out += number + " | " + std::string(line) + "\n";
    out += gutter + std::string(where.column, ' ') + std::string(carets, '^') + "\n";
    out += message;
    out += '\n';
    return out;
}

// ---- the parser ----

struct Failure {};  // returned through std::expected; the error itself is kept by the parser

// Each parser handles one text: run() moves its document out.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    std::expected<Document, Error> run() {
        // The byte-order mark is dropped before any offset is taken, so every position counts from
        // after it.
        if (text_.starts_with("\xEF\xBB\xBF")) text_.remove_prefix(3);
        doc_.text_ = text_;
        doc_.lines_ = std::make_unique<detail::Lines>();
        // Keeps every text offset within the 28 bits of a value word.
        if (text_.size() >= kMaxSize) return fail_at(0, 0, "the document is too large");
        // UTF-8 is validated once, here, so later scans can work on raw bytes.
        const std::size_t valid = utf8_valid_prefix(text_);
        if (valid != text_.size()) return fail_at(valid, 1, "invalid UTF-8");
        // Slot 0 is the root: current_ and every header walk start there.
        tables_.emplace_back();
        tables_[0].flags = detail::kExplicit;
        // check_section catches duplicates among the last section's pairs, which no later header
        // would check.
        if (!document() || !check_section()) return std::unexpected(std::move(error_));
        auto root = commit_table(0);
        if (!root) return std::unexpected(std::move(error_));
        // Drops the type bits and keeps the root's pool index.
        doc_.root_ = *root & (kMaxSize - 1);
        return std::move(doc_);
    }

    // A number or date-time of a parsed document, worked out again from its text.
    static Scalar evaluate(std::string_view text, std::size_t at) {
        Parser p(text);
        p.pos_ = at;
        Scalar out;
        if (!p.scalar(out)) std::abort();
        return out;
    }

private:
    using Step = std::expected<void, Failure>;

    // A key segment as parsed: its name and where it is written.
    struct Seg {
        StrRef name;
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
    };

    std::string_view name(StrRef ref) const {
        // kOwnBit in the length selects own_ over the text.
        const std::uint32_t len = ref.length & ~kOwnBit;
        if (ref.length & kOwnBit) return std::string_view(doc_.own_).substr(ref.offset, len);
        return text_.substr(ref.offset, len);
    }

    // -- commits --

    // Writes a closed container's head; its values follow it.
    std::expected<std::uint32_t, Failure> head(Type type, std::uint32_t offset, std::uint32_t length,
                                               std::size_t count) {
        const std::size_t at = doc_.pool_size_;
        // A table needs at most four head words plus two per entry; an array needs fewer.
        if (at + 4 + 2 * count >= kMaxSize) return fail(offset, 1, "the document is too large");
        doc_.push(offset);
        // The two-word head is used when the length fits in twenty bits and the count in ten.
        if (length < (1u << 20) && count < (1u << 10)) {
            doc_.push(static_cast<std::uint32_t>(count) << 20 | length);
        } else {
            doc_.push(kWide);
            doc_.push(length);
            doc_.push(static_cast<std::uint32_t>(count));
        }
        return word_of(type, static_cast<std::uint32_t>(at));
    }

    // The word of a value, committing it first if it is still open.
    std::expected<std::uint32_t, Failure> settle(const Val& v) {
        // A closed value already has its final word; an open one is committed according to its
        // type.
        if (v.work == kNone) return v.word;
        return (v.word >> 28) == static_cast<std::uint32_t>(Type::Table) ? commit_table(v.work) : commit_array(v.work);
    }

    // Moves a table that can no longer change into the pool; its slot is reused.
    std::expected<std::uint32_t, Failure> commit_table(std::uint32_t index) {
        // Children are committed first, so a container's head follows all of its descendants'
        // words in the pool, and its values point back to them.
        for (std::size_t i = 0; i < tables_[index].entries.size(); ++i) {
            Val& v = tables_[index].entries[i].value;
            if (v.work == kNone) continue;
            auto w = settle(v);  // nesting is bounded, so is this recursion
            if (!w) return w;
            tables_[index].entries[i].value = Val{*w, kNone};
        }
        // The reference is taken only after the children have been committed.
        TableData& t = tables_[index];
        auto word = head(Type::Table, t.offset, t.length, t.entries.size());
        if (!word) return word;
        for (const Entry& e : t.entries) {
            doc_.push(e.key_at);
            doc_.push(e.value.word);
        }
        // The slot's vectors keep their capacity, and new_table reuses the slot through
        // free_tables_.
        t.entries.clear();
        t.index.clear();
        t.checked = 0;
        free_tables_.push_back(index);
        return word;
    }

    std::expected<std::uint32_t, Failure> commit_array(std::uint32_t index) {
        for (std::size_t i = 0; i < arrays_[index].items.size(); ++i) {
            Val& v = arrays_[index].items[i];
            if (v.work == kNone) continue;
            auto w = settle(v);
            if (!w) return w;
            arrays_[index].items[i] = Val{*w, kNone};
        }
        ArrayData& a = arrays_[index];
        auto word = head(Type::Array, a.offset, a.length, a.items.size());
        if (!word) return word;
        for (const Val& v : a.items) doc_.push(v.word);
        a.items.clear();
        free_arrays_.push_back(index);
        return word;
    }

    // -- failures --

    std::unexpected<Error> fail_at(std::size_t offset, std::size_t length, std::string message) {
        (void)fail(offset, length, std::move(message));
        return std::unexpected(std::move(error_));
    }

    std::unexpected<Failure> fail(std::size_t offset, std::size_t length, std::string message) {
        // The pairs not yet checked were read before whatever fails now: a duplicate among
        // them is the document's first fault.
        if (const auto d = check_unchecked()) return unchecked_duplicate(*d);
        return set_error(offset, length, std::move(message));
    }

    // The position is counted from the start of the text, since this happens at most once per
    // parse.
    std::unexpected<Failure> set_error(std::size_t offset, std::size_t length, std::string message) {
        error_.position = locate_from_start(text_, offset, length);
        error_.message = std::move(message);
        error_.report = report(text_, error_.position, error_.message);
        return std::unexpected(Failure{});
    }

    // What is found at `at`, for "saw ..." in a message.
    std::string saw(std::size_t at) const {
        if (at >= text_.size()) return "end of input";
        const char c = text_[at];
        switch (c) {
            case '\n': return "'\\n'";
            case '\r': return "'\\r'";
            case '\t': return "'\\t'";
            default: break;
        }
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            static constexpr char kHex[] = "0123456789ABCDEF";
            return std::string("'\\u00") + kHex[u >> 4] + kHex[u & 0xF] + "'";
        }
        std::size_t len = 1;
        while (at + len < text_.size() && (static_cast<unsigned char>(text_[at + len]) & 0xC0) == 0x80) ++len;
        return "'" + std::string(text_.substr(at, len)) + "'";
    }

    std::size_t char_len(std::size_t at) const {
        std::size_t len = 1;
        while (at + len < text_.size() && (static_cast<unsigned char>(text_[at + len]) & 0xC0) == 0x80) ++len;
        return len;
    }

    // For example: "Error while parsing key-value pair: expected '=', saw end of input".
    std::unexpected<Failure> expected(std::string_view what, std::string_view wanted) {
        return fail(pos_, char_len(pos_), "Error while parsing " + std::string(what) + ": expected " +
                                              std::string(wanted) + ", saw " + saw(pos_));
    }

    std::unexpected<Failure> too_deep(std::size_t at) {
        return fail(at, char_len(at), "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    }

    // -- characters --

    bool at_end() const { return pos_ >= text_.size(); }
    char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
    // A lone CR is not a line end.
    bool at_newline() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }

    void skip_ws() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
    }

    // A comment up to (not including) its line end.
    Step comment() {
        // Skips the '#'. Tabs are allowed; other control characters and DEL are not.
        ++pos_;
        while (pos_ < text_.size()) {
            const auto u = static_cast<unsigned char>(text_[pos_]);
            if (u == '\n' || (u == '\r' && peek(1) == '\n')) break;
            if ((u < 0x20 && u != '\t') || u == 0x7F) {
                return fail(pos_, 1, "Error while parsing comment: control character " + saw(pos_) + " is not allowed");
            }
            ++pos_;
        }
        return {};
    }

    // White space, comments and line ends, as allowed between array elements.
    Step skip_blank_lines() {
        for (;;) {
            skip_ws();
            if (peek() == '#') {
                if (auto s = comment(); !s) return s;
            } else if (at_newline()) {
                // CRLF is two bytes.
                pos_ += peek() == '\r' ? 2 : 1;
            } else {
                return {};
            }
        }
    }

    // After a key-value pair or a header: white space, a comment, then the line's end.
    Step line_end(std::string_view what) {
        skip_ws();
        if (peek() == '#') {
            if (auto s = comment(); !s) return s;
        }
        // The end of the input also ends a line.
        if (at_end()) return {};
        if (at_newline()) {
            pos_ += peek() == '\r' ? 2 : 1;
            return {};
        }
        return expected(what, "a comment or whitespace");
    }

    // -- strings --

    StrRef text_ref(std::size_t from, std::size_t to) const {
        return StrRef{static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to - from)};
    }

    // The decoded string from `from` in own_, noted against the place `at` where it is written.
    StrRef own_ref(std::size_t from, std::size_t at) {
        // The owned_ entry is keyed by the opening quote's offset `at`, the same offset that the
        // value word or key_at stores, so readers can find it.
        const auto offset = static_cast<std::uint32_t>(from);
        const auto length = static_cast<std::uint32_t>(doc_.own_.size() - from);
        doc_.owned_.push_back(Document::Owned{static_cast<std::uint32_t>(at), offset, length});
        return StrRef{offset, length | kOwnBit};
    }

    // `cp` has already been checked to be a Unicode scalar value.
    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // One escape after a backslash at pos_ (a basic string's), appended to own_.
    Step escape() {
        const std::size_t start = pos_;
        const char c = peek(1);
        std::string& out = doc_.own_;
        switch (c) {
            case 'b': out += '\b'; pos_ += 2; return {};
            case 't': out += '\t'; pos_ += 2; return {};
            case 'n': out += '\n'; pos_ += 2; return {};
            case 'f': out += '\f'; pos_ += 2; return {};
            case 'r': out += '\r'; pos_ += 2; return {};
            case '"': out += '"'; pos_ += 2; return {};
            case '\\': out += '\\'; pos_ += 2; return {};
            case 'u':
            case 'U': {
                const std::size_t digits = c == 'u' ? 4 : 8;
                std::uint32_t cp = 0;
                for (std::size_t i = 0; i < digits; ++i) {
                    const char h = peek(2 + i);
                    if (!is_hex(h)) {
                        return fail(start, 2 + i, "Error while parsing string: expected " + std::to_string(digits) +
                                                      " hexadecimal digits after \\" + c);
                    }
                    // OR-ing in 0x20 turns A-F into a-f.
                    cp = cp * 16 + static_cast<std::uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
                }
                if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                    return fail(start, 2 + digits, "Error while parsing string: \\" + std::string(1, c) +
                                                       " escape is not a Unicode scalar value");
                }
                append_utf8(out, cp);
                pos_ += 2 + digits;
                return {};
            }
            default:
                // Points at the backslash and the whole character after it, or at the backslash
                // alone when the input ends there.
                return fail(start, 1 + (pos_ + 1 < text_.size() ? char_len(pos_ + 1) : 0),
                            "Error while parsing string: unknown escape sequence \\" +
                                (pos_ + 1 < text_.size() ? std::string(text_.substr(pos_ + 1, char_len(pos_ + 1)))
                                                         : std::string()));
        }
    }

    // Tabs are always allowed and line feeds only in multi-line strings. A CR is allowed only as
    // part of a CRLF, which the caller handles before this check.
    bool bad_control(unsigned char u, bool multiline) const {
        if (u == '\t') return false;
        if (multiline && u == '\n') return false;
        return u < 0x20 || u == 0x7F;
    }

    // A string of any of the four forms at pos_; multi-line forms only when `multiline_ok`.
    std::expected<StrRef, Failure> string(bool multiline_ok) {
        // Returns a reference into the text while the content equals its text, and into own_ once
        // an escape or a CRLF makes them differ.
        const std::size_t start = pos_;
        const char quote = peek();
        const bool literal = quote == '\'';
        const bool multi = peek(1) == quote && peek(2) == quote;
        // Keys may use only the single-line forms.
        if (multi && !multiline_ok) return expected("key", "a key that is not a multi-line string");
        pos_ += multi ? 3 : 1;
        bool owned = false;
        std::size_t own_from = doc_.own_.size();
        std::size_t content = pos_;
        // A line end right after the opening delimiter is trimmed; Node::string skips the same
        // one.
        if (multi && at_newline()) {
            pos_ += peek() == '\r' ? 2 : 1;
            content = pos_;
        }
        // Copies what was read so far into own_, once the content differs from the text.
        auto own = [&](std::size_t upto) {
            if (!owned) {
                own_from = doc_.own_.size();
                doc_.own_.append(text_.substr(content, upto - content));
                owned = true;
            }
        };
        // Runs of plain characters eight at a time: none is the quote, a backslash, a control
        // character or DEL.
        auto plain = [q = kOnes * static_cast<unsigned char>(quote)](std::uint64_t w) {
            return (zero_bytes(w ^ q) | zero_bytes(w ^ (kOnes * '\\')) | zero_bytes(w ^ (kOnes * 0x7F)) |
                    zero_bytes(w & (kOnes * 0xE0))) == 0;
        };
        for (;;) {
            // The fast path needs eight bytes left; once the string is owned, each block is copied
            // as well.
            while (pos_ + 8 <= text_.size() && plain(load8(text_.data() + pos_))) {
                if (owned) doc_.own_.append(text_.substr(pos_, 8));
                pos_ += 8;
            }
            // The input ended before the closing delimiter.
            if (at_end()) {
                return fail(start, multi ? 3 : 1, "Error while parsing string: unterminated string");
            }
            const char c = text_[pos_];
            const auto u = static_cast<unsigned char>(c);
            if (c == quote) {
                if (!multi) {
                    const StrRef ref = owned ? own_ref(own_from, start) : text_ref(content, pos_);
                    ++pos_;
                    return ref;
                }
                // In a multi-line string, one or two quotes are content. Three to five end it,
                // with run - 3 of them kept as content. Six or more fail, pointing at the sixth.
                std::size_t run = 0;
                while (peek(run) == quote) ++run;
                if (run >= 3) {
                    if (run > 5) return fail(pos_ + 5, 1, "Error while parsing string: too many quotes at its end");
                    const std::size_t end = pos_ + run - 3;
                    if (owned) doc_.own_.append(text_.substr(pos_, run - 3));
                    const StrRef ref = owned ? own_ref(own_from, start) : text_ref(content, end);
                    pos_ += run;
                    return ref;
                }
                if (owned) doc_.own_.append(text_.substr(pos_, run));
                pos_ += run;
                continue;
            }
            // CRLF inside a multi-line string is stored as LF, which forces a copy.
            if (c == '\r' && multi && peek(1) == '\n') {
                own(pos_);
                doc_.own_ += '\n';
                pos_ += 2;
                continue;
            }
            if (bad_control(u, multi)) {
                // A line end inside a single-line string is reported as an unterminated string,
                // spanning from the opening quote.
                if (c == '\n' || (c == '\r' && peek(1) == '\n')) {
                    return fail(start, pos_ - start, "Error while parsing string: unterminated string");
                }
                return fail(pos_, 1, "Error while parsing string: control character " + saw(pos_) + " is not allowed");
            }
            // A backslash is an escape only in basic strings; in literal strings it is an ordinary
            // character.
            if (c == '\\' && !literal) {
                // Owning first means the skipped or escaped bytes never reach own_.
                own(pos_);
                if (multi) {
                    // A line-ending backslash takes the white space and line ends after it.
                    std::size_t i = pos_ + 1;
                    while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t')) ++i;
                    // This applies only when nothing but spaces and tabs lies between the
                    // backslash and a line end. Otherwise, for example a backslash followed by a
                    // space and text, escape() rejects it.
                    if (i < text_.size() && (text_[i] == '\n' || (text_[i] == '\r' && i + 1 < text_.size() && text_[i + 1] == '\n'))) {
                        pos_ = i;
                        while (pos_ < text_.size() &&
                               (text_[pos_] == ' ' || text_[pos_] == '\t' || at_newline())) {
                            pos_ += text_[pos_] == '\r' ? 2 : 1;
                        }
                        continue;
                    }
                }
                if (auto s = escape(); !s) return std::unexpected(s.error());
                continue;
            }
            // The slow path for acceptable bytes: tabs, line feeds in multi-line strings, and the
            // last bytes where fewer than eight remain.
            if (owned) doc_.own_ += c;
            ++pos_;
        }
    }

    // -- keys --

    // A dotted key at pos_, its segments appended to path_.
    Step key() {
        // Appends to path_ without clearing it, so callers keep their prefix. Spaces around the
        // dots are allowed, and the segment count is capped at kMaxDepth.
        for (std::size_t count = 1;; ++count) {
            if (count > kMaxDepth) return too_deep(pos_);
            const std::size_t start = pos_;
            Seg seg;
            const char c = peek();
            if (c == '"' || c == '\'') {
                auto s = string(false);
                if (!s) return std::unexpected(s.error());
                seg.name = *s;
            } else if (!at_end() && is_bare(c)) {
                pos_ = bare_end(text_, pos_);
                seg.name = text_ref(start, pos_);
            } else {
                return expected("key", "a key");
            }
            seg.offset = static_cast<std::uint32_t>(start);
            seg.length = static_cast<std::uint32_t>(pos_ - start);
            path_.push_back(seg);
            skip_ws();
            // pos_ is left at the first byte after the key, such as '=' or ']'.
            if (peek() != '.') return {};
            ++pos_;
            skip_ws();
        }
    }

    std::string_view seg_name(const Seg& s) const { return name(s.name); }

    // -- tables --

    Entry* find(std::uint32_t table, std::string_view name) {
        TableData& t = tables_[table];
        // Pending entries are not in the index and could hide a duplicate.
        if (t.checked != t.entries.size()) std::abort();  // check_section() comes first
        // Below kIndexFrom entries there is no index, and the entries are scanned in order.
        if (t.index.empty()) {
            for (Entry& e : t.entries) {
                if (this->name(e.name) == name) return &e;
            }
            return nullptr;
        }
        const std::size_t mask = t.index.size() - 1;
        const std::uint64_t h = hash_of(name);
        // Linear probing over a power-of-two index. The index is never more than half full, so an
        // empty slot always ends a miss.
        for (std::size_t i = (h >> 32) & mask;; i = (i + 1) & mask) {
            const std::uint64_t slot = t.index[i];
            if (slot == kNoSlot) return nullptr;
            // Compare the stored half of the hash first: most misses never touch the entry.
            if ((slot >> 32) != (h >> 32)) continue;
            Entry& e = t.entries[slot & 0xFFFFFFFFu];
            if (this->name(e.name) == name) return &e;
        }
    }

    // Puts entry `entry` of hash `h` into the index; false, and nothing put, when an entry of
    // the same name is there.
    bool place(TableData& t, std::uint64_t h, std::size_t entry) {
        // A slot holds the hash's high half above the entry's position in `entries`.
        const std::size_t mask = t.index.size() - 1;
        const std::string_view key = name(t.entries[entry].name);
        for (std::size_t i = (h >> 32) & mask;; i = (i + 1) & mask) {
            const std::uint64_t slot = t.index[i];
            if (slot == kNoSlot) {
                t.index[i] = (h & 0xFFFFFFFF00000000ull) | entry;
                return true;
            }
            if ((slot >> 32) == (h >> 32) && name(t.entries[slot & 0xFFFFFFFFu].name) == key) return false;
        }
    }

    // An index with room for `count` entries at most half full, holding entries [0, indexed).
    void reserve_index(TableData& t, std::size_t count, std::size_t indexed) {
        if (!t.index.empty() && count * 2 <= t.index.size()) return;
        // At least 32 slots, and a power of two of at least twice `count`: 8 entries get 32 slots,
        // 17 get 64.
        const std::size_t size = std::max<std::size_t>(32, std::bit_ceil(count * 2));
        if (t.index.empty()) {
            t.index.assign(size, kNoSlot);
            // place's result is ignored: entries below `indexed` were already checked and cannot
            // collide.
            for (std::size_t i = 0; i < indexed; ++i) place(t, hash_of(name(t.entries[i].name)), i);
            return;
        }
        // Slots move using their stored high halves, with no rehashing and no name comparisons.
        std::vector<std::uint64_t> old(size, kNoSlot);
        old.swap(t.index);
        const std::size_t mask = size - 1;
        for (const std::uint64_t slot : old) {
            if (slot == kNoSlot) continue;
            std::size_t i = (slot >> 32) & mask;
            while (t.index[i] != kNoSlot) i = (i + 1) & mask;
            t.index[i] = slot;
        }
    }

    // Adds an entry that find() did not find; returns it (valid until the next insert).
    Entry& insert(std::uint32_t table, const Seg& key, const Val& value) {
        // The caller's find() must have come back empty. `checked` then covers the new entry too.
        TableData& t = tables_[table];
        t.entries.push_back(Entry{key.name, key.offset, value});
        const std::size_t entry = t.entries.size() - 1;
        t.checked = static_cast<std::uint32_t>(entry + 1);
        // The index is built once the table reaches kIndexFrom entries and is kept up to date from
        // then on.
        if (t.entries.size() >= kIndexFrom) {
            reserve_index(t, t.entries.size(), entry);
            place(t, hash_of(name(key.name)), entry);
        }
        return t.entries.back();
    }

    // The pairs of the current section go in unchecked (define); checked here in bulk, in
    // document order, where the hash lookups can overlap. The first duplicate's entry, if any.
    std::optional<std::size_t> check_unchecked() {
        // fail() can run before the root exists, on size and UTF-8 errors.
        if (tables_.empty()) return std::nullopt;
        TableData& t = tables_[current_];
        const std::size_t count = t.entries.size();
        std::size_t i = t.checked;
        if (i == count) return std::nullopt;
        t.checked = static_cast<std::uint32_t>(count);  // a duplicate ends the parse
        // Each pending pair is compared with all earlier pairs, already-checked ones included: at
        // most 28 comparisons below eight entries.
        if (count < kIndexFrom) {
            for (; i < count; ++i) {
                for (std::size_t j = 0; j < i; ++j) {
                    if (name(t.entries[j].name) == name(t.entries[i].name)) return i;
                }
            }
            return std::nullopt;
        }
        // The index is sized before the loop so that it never moves while its slots are
        // prefetched.
        reserve_index(t, count, i);
        const std::size_t mask = t.index.size() - 1;
        // Each entry's slot is fetched kAhead entries before it is probed.
        constexpr std::size_t kAhead = 32;
        // A ring of 32 hashes: entry k's hash is in hashes[k % 32], computed when its slot was
        // prefetched.
        std::uint64_t hashes[kAhead];
        auto fetch = [&](std::size_t entry) {
            const std::uint64_t h = hash_of(name(t.entries[entry].name));
            __builtin_prefetch(&t.index[(h >> 32) & mask]);
            hashes[entry % kAhead] = h;
        };
        for (std::size_t k = i; k < count && k < i + kAhead; ++k) fetch(k);
        for (; i < count; ++i) {
            const std::uint64_t h = hashes[i % kAhead];
            if (i + kAhead < count) fetch(i + kAhead);
            // Entries are placed in document order, so the first collision reported is the first
            // duplicate in the text.
            if (!place(t, h, i)) return i;
        }
        return std::nullopt;
    }

    // An open table at `where` (its offset and length); `at` is where a failure points.
    std::expected<std::uint32_t, Failure> new_table(std::uint32_t parent_depth, std::uint8_t flags, std::size_t at,
                                                    Seg where) {
        // Fails when the table would nest deeper than kMaxDepth. A freed slot is reused when there
        // is one; its vectors were emptied at commit, and its other fields are set here.
        if (parent_depth + 1u > kMaxDepth) return too_deep(at);
        std::uint32_t index = 0;
        if (!free_tables_.empty()) {
            index = free_tables_.back();
            free_tables_.pop_back();
        } else {
            index = static_cast<std::uint32_t>(tables_.size());
            tables_.emplace_back();
        }
        TableData& t = tables_[index];
        t.offset = where.offset;
        t.length = where.length;
        t.depth = static_cast<std::uint16_t>(parent_depth + 1);
        t.flags = flags;
        t.section = section_;
        return index;
    }

    // The offset starts at the opening bracket; header() replaces it with the header's span for
    // arrays of tables.
    std::expected<std::uint32_t, Failure> new_array(std::uint32_t parent_depth, std::size_t at) {
        if (parent_depth + 1u > kMaxDepth) return too_deep(at);
        std::uint32_t index = 0;
        if (!free_arrays_.empty()) {
            index = free_arrays_.back();
            free_arrays_.pop_back();
        } else {
            index = static_cast<std::uint32_t>(arrays_.size());
            arrays_.emplace_back();
        }
        ArrayData& a = arrays_[index];
        a.offset = static_cast<std::uint32_t>(at);
        a.length = 0;
        a.depth = static_cast<std::uint16_t>(parent_depth + 1);
        a.of_tables = false;
        return index;
    }

    // The word carries only the type until commit; `index` holds the open slot.
    static Val open_value(Type type, std::uint32_t index) { return Val{word_of(type, 0), index}; }
    static Type type_of(const Val& v) { return static_cast<Type>(v.word >> 28); }

    bool is_explicit(const TableData& t) const {
        // A table counts as explicit when it has its own header, or when dotted keys made it in an
        // earlier section. After [a] and b.c = 1, for example, a later [a.b] is a duplicate:
        // header() has already advanced section_.
        return (t.flags & detail::kExplicit) || ((t.flags & detail::kDotted) && t.section != section_);
    }

    // A key or table defined a second time: names the first segment of path_[from, ...) that
    // collides, at path_[bad], and the table holding it.
    std::unexpected<Failure> duplicate(std::size_t bad) {
        // path_ starts from the root (header segments included), so path_[0, bad) names the table
        // that holds the key.
        const Seg& s = path_[bad];
        return fail(s.offset, s.length, duplicate_message(path_.data(), bad, s.name));
    }

    // "duplicate key `name` in" the table that the `count` segments at `table` name.
    std::string duplicate_message(const Seg* table, std::size_t count, StrRef key) const {
        // For example: duplicate key `x` in table `a."b c"`, or "in document root" when the path
        // is empty.
        std::string path;
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) path += '.';
            path += key_text(seg_name(table[i]));
        }
        return "duplicate key `" + escape_controls(name(key)) + "` in " +
               (count == 0 ? std::string("document root") : "table `" + path + "`");
    }

    // A duplicate found among the pairs of the section that were put in unchecked.
    std::unexpected<Failure> unchecked_duplicate(std::size_t entry) {
        // Pending pairs are all in current_, which header_path_ names.
        const Entry& e = tables_[current_].entries[entry];
        return set_error(e.key_at, doc_.key_length(e.key_at),
                         duplicate_message(header_path_.data(), header_path_.size(), e.name));
    }

    Step check_section() {
        if (const auto d = check_unchecked()) return unchecked_duplicate(*d);
        return {};
    }

    // The table that a header's segment path_[i] names inside `table`, made when missing.
    std::expected<std::uint32_t, Failure> header_step(std::uint32_t table, std::size_t i, const Seg& header) {
        // A missing segment becomes an implicit table (no flags) that carries the header's span. A
        // closed value, such as a scalar, an inline table or a static array, cannot be entered.
        Entry* e = find(table, seg_name(path_[i]));
        if (e == nullptr) {
            auto t = new_table(tables_[table].depth, 0, path_[i].offset, header);
            if (!t) return t;
            insert(table, path_[i], open_value(Type::Table, *t));
            return *t;
        }
        // A closed table or array in an open table is an inline one.
        if (e->value.work == kNone) return duplicate(i);
        if (type_of(e->value) == Type::Table) {
            const std::uint32_t t = e->value.work;
            if (tables_[t].flags & detail::kInline) return duplicate(i);
            return t;
        }
        if (type_of(e->value) == Type::Array && arrays_[e->value.work].of_tables) {
            // An array of tables is entered through its last element, the one made by the latest
            // [[...]] for it. Every such array gets an element when it is made.
            return arrays_[e->value.work].items.back().work;
        }
        return duplicate(i);
    }

    // [a.b.c] or [[a.b.c]] at pos_.
    Step header() {
        // The previous section's pending pairs are checked while current_ still points at their
        // table.
        if (auto s = check_section(); !s) return s;
        const std::size_t start = pos_;
        Seg where;
        where.offset = static_cast<std::uint32_t>(start);
        const bool array = peek(1) == '[';
        pos_ += array ? 2 : 1;
        ++section_;  // tables made by dotted keys so far can no longer be reopened
        path_.clear();
        skip_ws();
        if (auto s = key(); !s) return s;
        if (array) {
            if (peek() != ']' || peek(1) != ']') return expected("table header", "']]'");
            pos_ += 2;
        } else {
            if (peek() != ']') return expected("table header", "']'");
            ++pos_;
        }
        where.length = static_cast<std::uint32_t>(pos_ - start);
        // Every header is resolved from the root.
        std::uint32_t table = 0;
        for (std::size_t i = 0; i + 1 < path_.size(); ++i) {
            auto t = header_step(table, i, where);
            if (!t) return std::unexpected(t.error());
            table = *t;
        }
        const std::size_t last = path_.size() - 1;
        Entry* e = find(table, seg_name(path_[last]));
        const std::uint32_t depth = tables_[table].depth;
        if (!array) {
            if (e == nullptr) {
                auto t = new_table(depth, detail::kExplicit, path_[last].offset, where);
                if (!t) return std::unexpected(t.error());
                insert(table, path_[last], open_value(Type::Table, *t));
                current_ = *t;
            } else if (type_of(e->value) == Type::Table && e->value.work != kNone) {
                const std::uint32_t t = e->value.work;
                TableData& td = tables_[t];
                if ((td.flags & detail::kInline) || is_explicit(td)) return duplicate(last);
                td.flags |= detail::kExplicit;
                td.offset = where.offset;
                td.length = where.length;
                current_ = t;
            } else {
                return duplicate(last);
            }
        } else {
            // [[a]] either makes a new array of tables or adds an element to an existing one. A
            // static array such as a = [] is closed by now, and is a duplicate.
            std::uint32_t array_index = 0;
            if (e == nullptr) {
                auto a = new_array(depth, path_[last].offset);
                if (!a) return std::unexpected(a.error());
                array_index = *a;
                arrays_[array_index].of_tables = true;
                arrays_[array_index].offset = where.offset;
                arrays_[array_index].length = where.length;
                insert(table, path_[last], open_value(Type::Array, array_index));
            } else if (type_of(e->value) == Type::Array && e->value.work != kNone && arrays_[e->value.work].of_tables) {
                array_index = e->value.work;
            } else {
                return duplicate(last);
            }
            // The element sits one level below its array: under the root, [[a]] gives the array
            // depth 1 and the element depth 2.
            auto t = new_table(arrays_[array_index].depth, detail::kExplicit, path_[last].offset, where);
            if (!t) return std::unexpected(t.error());
            arrays_[array_index].items.push_back(open_value(Type::Table, *t));
            current_ = *t;
        }
        return line_end("table header");
    }

    // Defines path_[from, end) = value inside `table`, making the tables of dotted keys.
    Step define(std::uint32_t table, std::size_t from, const Val& value) {
        // A single-segment pair of the current section is appended unchecked and checked later in
        // bulk. Every other case checks the pending pairs first, because find() on current_
        // requires it.
        const std::size_t last = path_.size() - 1;
        if (table == current_ && last == from) {  // a plain pair of the section: checked later
            tables_[table].entries.push_back(Entry{path_[last].name, path_[last].offset, value});
            return {};
        }
        if (auto s = check_section(); !s) return s;
        for (std::size_t i = from; i < last; ++i) {
            Entry* e = find(table, seg_name(path_[i]));
            if (e == nullptr) {
                // A missing intermediate segment becomes a table marked kDotted, carrying the
                // key's span.
                auto t = new_table(tables_[table].depth, detail::kDotted, path_[i].offset, path_[i]);
                if (!t) return std::unexpected(t.error());
                insert(table, path_[i], open_value(Type::Table, *t));
                table = *t;
                continue;
            }
            // An intermediate must be an open table that is neither inline nor explicit. Using it
            // marks it as dotted in this section, so that a.b = 1 followed by a.c = 2 extends the
            // same table a.
            if (type_of(e->value) != Type::Table || e->value.work == kNone) return duplicate(i);
            const std::uint32_t t = e->value.work;
            TableData& td = tables_[t];
            if ((td.flags & detail::kInline) || is_explicit(td)) return duplicate(i);
            td.flags |= detail::kDotted;
            td.section = section_;
            table = t;
        }
        // The last segment must be new.
        if (find(table, seg_name(path_[last])) != nullptr) return duplicate(last);
        insert(table, path_[last], value);
        return {};
    }

    // The depth of the table that path_[from, end) lands in, for the value's own depth.
    std::uint32_t depth_of_value(std::uint32_t table, std::size_t from) const {
        // The value is parsed before define() makes the intermediate tables, so their depth is
        // counted ahead. For a.b.c = [] at the root, 0 + 2 gives the array depth 3.
        return tables_[table].depth + static_cast<std::uint32_t>(path_.size() - from - 1);
    }

    // key = value at pos_, defined inside `table`.
    Step pair(std::uint32_t table) {
        // path_ is trimmed back to `from` afterwards, so messages about nested inline pairs name
        // the full path.
        const std::size_t from = path_.size();
        if (auto s = key(); !s) return s;
        if (peek() != '=') return expected("key-value pair", "'='");
        ++pos_;
        skip_ws();
        auto v = value(depth_of_value(table, from));
        if (!v) return std::unexpected(v.error());
        if (auto s = define(table, from, *v); !s) return s;
        path_.resize(from);
        return {};
    }

    // -- values --

    std::expected<Val, Failure> value(std::uint32_t parent_depth) {
        // Strings and booleans keep only their start offset in the word. Whatever follows a true
        // or false is checked by the caller (line_end or a separator), so truex fails there.
        const auto start = static_cast<std::uint32_t>(pos_);
        const char c = peek();
        if (c == '"' || c == '\'') {
            auto s = string(true);
            if (!s) return std::unexpected(s.error());
            return Val{word_of(Type::String, start)};
        }
        if (c == 't' && text_.substr(pos_, 4) == "true") {
            pos_ += 4;
            return Val{word_of(Type::Boolean, start)};
        }
        if (c == 'f' && text_.substr(pos_, 5) == "false") {
            pos_ += 5;
            return Val{word_of(Type::Boolean, start)};
        }
        if (c == '[') {
            auto a = array(parent_depth);
            if (!a) return std::unexpected(a.error());
            return Val{*a};
        }
        if (c == '{') {
            auto t = inline_table(parent_depth);
            if (!t) return std::unexpected(t.error());
            return Val{*t};
        }
        // 'i' and 'n' open inf and nan; a sign may open either.
        if (is_digit(c) || c == '+' || c == '-' || c == 'i' || c == 'n') {
            Scalar out;
            if (auto s = scalar(out); !s) return std::unexpected(s.error());
            return Val{word_of(out.type, start)};
        }
        return expected("value", "a value");
    }

    // An inline array at pos_; its word once closed.
    std::expected<std::uint32_t, Failure> array(std::uint32_t parent_depth) {
        // Line ends and comments are allowed between elements, as is a trailing comma. The array
        // is committed at its ']'.
        const std::size_t start = pos_;
        auto made = new_array(parent_depth, start);
        if (!made) return made;
        const std::uint32_t index = *made;
        const std::uint32_t depth = arrays_[index].depth;
        ++pos_;
        for (;;) {
            if (auto s = skip_blank_lines(); !s) return std::unexpected(s.error());
            if (peek() == ']') break;
            auto v = value(depth);
            if (!v) return std::unexpected(v.error());
            arrays_[index].items.push_back(*v);
            if (auto s = skip_blank_lines(); !s) return std::unexpected(s.error());
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() != ']') return expected("array", "',' or ']'");
            break;
        }
        ++pos_;
        // The span covers both brackets.
        arrays_[index].length = static_cast<std::uint32_t>(pos_ - start);
        return commit_array(index);
    }

    // An inline table at pos_; its word once closed.
    std::expected<std::uint32_t, Failure> inline_table(std::uint32_t parent_depth) {
        // Committed at its '}', so later headers and dotted keys see a closed value and report it
        // as a duplicate.
        const std::size_t start = pos_;
        auto made = new_table(parent_depth, 0, pos_, Seg{{}, static_cast<std::uint32_t>(start), 0});
        if (!made) return made;
        const std::uint32_t index = *made;
        ++pos_;
        skip_ws();
        if (peek() == '}') {
            ++pos_;
        } else {
            for (;;) {
                const char c = peek();
                // skip_ws skips no line ends, so an inline table must stay on one line.
                if (at_end() || !(is_bare(c) || c == '"' || c == '\'')) {
                    return expected("inline table", "key or closing '}'");
                }
                if (auto s = pair(index); !s) return std::unexpected(s.error());
                skip_ws();
                if (peek() == '}') {
                    ++pos_;
                    break;
                }
                if (peek() != ',') return expected("inline table", "',' or '}'");
                ++pos_;
                skip_ws();
                // A trailing comma is rejected.
                if (peek() == '}') return expected("inline table", "a key after ','");
            }
        }
        tables_[index].length = static_cast<std::uint32_t>(pos_ - start);
        return commit_table(index);
    }

    // Integers, floats and date-times: the token at pos_.
    Step scalar(Scalar& v) {
        // The whole token is taken first, and its shape decides: 07:32:00 and 1979-05-27 go to
        // datetime(), -1.5e-6 to number().
        const std::size_t start = pos_;
        const std::size_t end = token_end(text_, start);
        const std::string_view tok = text_.substr(start, end - start);
        pos_ = end;
        if (date_shaped(tok) || time_shaped(tok)) return datetime(tok, start, v);
        return number(tok, start, v);
    }

    std::unexpected<Failure> bad(std::string_view what, std::size_t start, std::size_t len) {
        return fail(start, len, "Error while parsing " + std::string(what) + ": invalid " + std::string(what) + " '" +
                                    std::string(text_.substr(start, len)) + "'");
    }

    // Digits with single underscores between them; appends the digits to `out`.
    static bool digits(std::string_view s, bool (*ok)(char), std::string& out) {
        // The first and last characters must be digits, so every '_' reached has a digit on each
        // side. "1_000" appends "1000"; "1__0" and "_1" fail.
        if (s.empty() || !ok(s.front()) || !ok(s.back())) return false;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '_') {
                if (!ok(s[i - 1]) || !ok(s[i + 1])) return false;
            } else if (!ok(s[i])) {
                return false;
            } else {
                out += s[i];
            }
        }
        return true;
    }

    // Signs are allowed on decimals, inf and nan, but not on 0x, 0o or 0b forms.
    Step number(std::string_view tok, std::size_t start, Scalar& v) {
        std::string_view body = tok;
        const bool negative = !body.empty() && body[0] == '-';
        const bool sign = !body.empty() && (body[0] == '-' || body[0] == '+');
        if (sign) body.remove_prefix(1);
        if (body == "inf" || body == "nan") {
            v.type = Type::Float;
            double d = body == "inf" ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
            if (negative) d = -d;
            v.floating = d;
            return {};
        }
        if (!sign && body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
            const unsigned base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
            bool (*ok)(char) = base == 16 ? +[](char ch) { return is_hex(ch); }
                               : base == 8 ? +[](char ch) { return ch >= '0' && ch <= '7'; }
                                           : +[](char ch) { return ch == '0' || ch == '1'; };
            std::string ds;
            if (!digits(body.substr(2), ok, ds)) return bad("integer", start, tok.size());
            std::uint64_t n = 0;
            for (const char ch : ds) {
                const unsigned d = ch <= '9' ? static_cast<unsigned>(ch - '0') : static_cast<unsigned>((ch | 0x20) - 'a' + 10);
                // Tested before multiplying: n * base + d fits when n <= (max - d) / base. In hex,
                // 0x7FFFFFFFFFFFFFFF passes and 0x8000000000000000 fails.
                if (n > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - d) / base) {
                    return fail(start, tok.size(), "Error while parsing integer: '" + std::string(tok) +
                                                       "' is out of the 64-bit range");
                }
                n = n * base + d;
            }
            v.type = Type::Integer;
            v.integer = static_cast<std::int64_t>(n);
            return {};
        }
        // Decimal: an integer part, then a fraction and/or an exponent for a float.
        const std::size_t int_end = std::min(body.find_first_of(".eE"), body.size());
        const std::string_view int_part = body.substr(0, int_end);
        std::string clean(negative ? "-" : "");
        if (!digits(int_part, is_digit, clean)) return bad(int_end == body.size() ? "integer" : "float", start, tok.size());
        // No leading zeros: "0" and "0.5" pass, "01" fails.
        if (int_part.size() > 1 && int_part[0] == '0') return bad(int_end == body.size() ? "integer" : "float", start, tok.size());
        if (int_end == body.size()) {
            std::uint64_t n = 0;
            // Negative numbers may reach one beyond the positive maximum: -9223372036854775808 is
            // accepted, 9223372036854775808 is not.
            const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
            // clean[0] is the '-' when the number is negative.
            for (std::size_t i = negative ? 1 : 0; i < clean.size(); ++i) {
                const unsigned d = static_cast<unsigned>(clean[i] - '0');
                if (n > (limit - d) / 10) {
                    return fail(start, tok.size(), "Error while parsing integer: '" + std::string(tok) +
                                                       "' is out of the 64-bit range");
                }
                n = n * 10 + d;
            }
            v.type = Type::Integer;
            // Two's complement by way of unsigned arithmetic: -2^63 has no positive counterpart.
            v.integer = negative ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
            return {};
        }
        std::string_view rest = body.substr(int_end);
        // After the integer part, the rest begins with '.' or with an exponent letter. The
        // fraction needs at least one digit, so "1." and "1.e5" fail.
        if (rest[0] == '.') {
            const std::size_t frac_end = std::min(rest.find_first_of("eE"), rest.size());
            clean += '.';
            if (!digits(rest.substr(1, frac_end - 1), is_digit, clean)) return bad("float", start, tok.size());
            rest.remove_prefix(frac_end);
        }
        // An optional sign, then digits. The underscores are already gone from `clean`, so
        // "6.626e-34" reaches strtod as it is written.
        if (!rest.empty()) {  // an exponent
            clean += 'e';
            rest.remove_prefix(1);
            if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
                clean += rest[0];
                rest.remove_prefix(1);
            }
            if (!digits(rest, is_digit, clean)) return bad("float", start, tok.size());
        }
        // The program never changes LC_NUMERIC, so strtod reads '.' as the decimal point.
        // Out of range it gives infinity or zero, which is what the text denotes.
        v.type = Type::Float;
        v.floating = std::strtod(clean.c_str(), nullptr);
        return {};
    }

    // Reads exactly `n` digits at `at`, failing on a short or non-digit field.
    static bool fixed(std::string_view s, std::size_t at, std::size_t n, int& out) {
        if (at + n > s.size()) return false;
        out = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (!is_digit(s[i])) return false;
            out = out * 10 + (s[i] - '0');
        }
        return true;
    }

    Step datetime(std::string_view tok, std::size_t start, Scalar& v) {
        DateTime dt;
        std::size_t at = 0;
        bool has_date = false;
        bool has_time = false;
        auto invalid = [&] { return bad("date-time", start, tok.size()); };
        // The day is checked against the month and leap year: 2023-02-29 fails, 2024-02-29 passes.
        if (tok.size() >= 5 && tok[4] == '-') {
            if (!fixed(tok, 0, 4, dt.year) || tok.size() < 10 || tok[7] != '-' || !fixed(tok, 5, 2, dt.month) ||
                !fixed(tok, 8, 2, dt.day)) {
                return invalid();
            }
            if (dt.month < 1 || dt.month > 12 || dt.day < 1 || dt.day > days_in(dt.year, dt.month)) return invalid();
            has_date = true;
            at = 10;
            if (at < tok.size()) {
                // The separator between date and time can be T, t or a space; token_end joins a
                // space-separated pair into one token.
                if (tok[at] != 'T' && tok[at] != 't' && tok[at] != ' ') return invalid();
                ++at;
                if (at == tok.size()) return invalid();  // a separator promises a time
            }
        }
        if (at < tok.size()) {
            // Seconds are required.
            if (!fixed(tok, at, 2, dt.hour) || at + 8 > tok.size() || tok[at + 2] != ':' ||
                !fixed(tok, at + 3, 2, dt.minute) || tok[at + 5] != ':' || !fixed(tok, at + 6, 2, dt.second)) {
                return invalid();
            }
            if (dt.hour > 23 || dt.minute > 59 || dt.second > 59) return invalid();
            at += 8;
            has_time = true;
            if (at < tok.size() && tok[at] == '.') {
                ++at;
                std::size_t n = 0;
                while (at < tok.size() && is_digit(tok[at])) {
                    // Up to nine fractional digits are kept and the rest read and dropped, with no
                    // rounding. Fewer digits are scaled up: .5 gives 500000000.
                    if (n < 9) dt.nanosecond = dt.nanosecond * 10 + static_cast<std::uint32_t>(tok[at] - '0');
                    ++n;
                    ++at;
                }
                if (n == 0) return invalid();
                for (; n < 9; ++n) dt.nanosecond *= 10;
            }
        } else if (!has_date) {
            return invalid();
        }
        bool has_offset = false;
        // Only a full date and time may carry an offset; a local time followed by Z fails the end
        // check.
        if (has_date && has_time && at < tok.size()) {
            if (tok[at] == 'Z' || tok[at] == 'z') {
                ++at;
            } else if (tok[at] == '+' || tok[at] == '-') {
                int h = 0;
                int m = 0;
                if (!fixed(tok, at + 1, 2, h) || at + 6 > tok.size() || tok[at + 3] != ':' || !fixed(tok, at + 4, 2, m) ||
                    h > 23 || m > 59) {
                    return invalid();
                }
                // For example, -05:30 gives -330.
                dt.offset_minutes = (tok[at] == '-' ? -1 : 1) * (h * 60 + m);
                at += 6;
            } else {
                return invalid();
            }
            has_offset = true;
        }
        if (at != tok.size()) return invalid();
        v.type = has_offset ? Type::OffsetDateTime
                 : has_date && has_time ? Type::LocalDateTime
                 : has_date ? Type::LocalDate
                            : Type::LocalTime;
        v.datetime = dt;
        return {};
    }

    // -- the document --

    Step document() {
        // Each iteration reads a blank line, a comment, a header or a pair, each with its own line
        // end.
        for (;;) {
            skip_ws();
            if (at_end()) return {};
            const char c = peek();
            if (c == '#') {
                if (auto s = comment(); !s) return s;
                // After a comment, line_end only consumes the line's end.
                if (auto s = line_end("comment"); !s) return s;
            } else if (at_newline()) {
                pos_ += c == '\r' ? 2 : 1;
            } else if (c == '[') {
                if (auto s = header(); !s) return s;
            } else if (is_bare(c) || c == '"' || c == '\'') {
                path_.resize(0);
                // Pairs under a header hang off it: keep its segments for messages.
                path_.insert(path_.end(), header_path_.begin(), header_path_.end());
                if (auto s = pair(current_); !s) return s;
                if (auto s = line_end("key-value pair"); !s) return s;
            } else {
                return expected("document", "a key, a table header or a comment");
            }
            // key() left the header's segments in path_; they become header_path_ for later pairs
            // and messages.
            if (c == '[') header_path_.assign(path_.begin(), path_.end());
        }
    }

    std::string_view text_;
    Document doc_;
    Error error_;
    std::vector<TableData> tables_;  // open tables; closed ones are in the document's pool
    std::vector<ArrayData> arrays_;
    // Slots freed by commits are reused last-in, first-out.
    std::vector<std::uint32_t> free_tables_;
    std::vector<std::uint32_t> free_arrays_;
    // A byte offset into text_, counted after any byte-order mark.
    std::size_t pos_ = 0;
    std::uint32_t current_ = 0;   // the table that pairs go into
    std::uint32_t section_ = 0;   // counts headers
    std::vector<Seg> path_;        // the keys above what is being parsed
    // The segments of the latest header; empty in the root section.
    std::vector<Seg> header_path_;
};

std::expected<Document, Error> parse(std::string_view text) { return Parser(text).run(); }

// The token is parsed again on each call; nothing is cached.
std::int64_t Node::integer() const {
    if (type() != Type::Integer) std::abort();
    return Parser::evaluate(doc_->text_, at()).integer;
}

double Node::floating() const {
    if (type() != Type::Float) std::abort();
    return Parser::evaluate(doc_->text_, at()).floating;
}

DateTime Node::datetime() const {
    // Treats the date-time Types as one contiguous range, from OffsetDateTime to LocalTime.
    if (type() < Type::OffsetDateTime || type() > Type::LocalTime) std::abort();
    return Parser::evaluate(doc_->text_, at()).datetime;
}

}  // namespace quarn::toml
