// The TOML 1.0 reader: text in, a document out whose tables keep document order and whose
// every key and value carries its position. Depth-bounded, linear in the input, no exceptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::toml {

// Arrays, inline tables and tables (however they are written) nested deeper than this are a
// syntax error, so that every walk over a document has a bounded depth.
inline constexpr std::size_t kMaxDepth = 128;

enum class Type : std::uint8_t {
    String,
    Integer,
    Float,
    Boolean,
    OffsetDateTime,
    LocalDateTime,
    LocalDate,
    LocalTime,
    Array,
    Table,
};

// Where a key or value is written: 1-based line and column (the column counts characters),
// and the byte offset and length of its text (a table: its header or first key).
struct Position {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
};

// The fields that the kind of date-time has; the others are zero.
struct DateTime {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::uint32_t nanosecond = 0;  // the fraction, truncated past nine digits
    int offset_minutes = 0;        // offset date-times only; "Z" is 0
    bool operator==(const DateTime&) const = default;
};

struct Error {
    std::string message;
    Position position;
    std::string report;  // see report() below
};

namespace detail {
struct Lines;
struct Head;
}  // namespace detail

class Document;
class Table;
class Array;

// One value of a document; valid while the document and its text live.
class Node {
public:
    Type type() const { return static_cast<Type>(word_ >> 28); }
    Position position() const;
    std::string_view source() const;  // the value as written
    std::string_view string() const;
    std::int64_t integer() const;
    double floating() const;
    bool boolean() const;
    DateTime datetime() const;
    Array array() const;
    Table table() const;

private:
    friend class Table;
    friend class Array;
    friend class Document;
    Node(const Document* doc, std::uint32_t word) : doc_(doc), word_(word) {}
    std::uint32_t at() const { return word_ & 0x0FFFFFFFu; }  // a scalar's offset, a container's head
    const Document* doc_;
    std::uint32_t word_;  // the type in the top four bits
};

struct Item {
    std::string_view key;
    Position key_position;
    Node value;
};

// A table's entries in document order.
class Table {
public:
    std::size_t size() const;
    Item operator[](std::size_t i) const;
    std::optional<Node> find(std::string_view key) const;

private:
    friend class Node;
    friend class Document;
    Table(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}
    const Document* doc_;
    std::uint32_t index_;
};

class Array {
public:
    std::size_t size() const;
    Node operator[](std::size_t i) const;

private:
    friend class Node;
    Array(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}
    const Document* doc_;
    std::uint32_t index_;
};

// A parsed document. It refers to the text it was parsed from, which must outlive it.
class Document {
public:
    Document();
    ~Document();
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;

    Table root() const { return Table(this, root_); }
    std::string_view text() const { return text_; }  // without its byte order mark

private:
    friend class Node;
    friend class Table;
    friend class Array;
    friend class Parser;
    // Only offsets are kept: line, column and length are worked out from the text when asked.
    Position locate(std::uint32_t offset, std::uint32_t length) const;
    detail::Head head(std::uint32_t at) const;
    std::string_view owned(std::uint32_t at) const;  // the decoded string written at `at`, if it differs
    std::uint32_t string_end(std::uint32_t at) const;
    std::uint32_t scalar_length(std::uint32_t at, Type type) const;
    std::string_view key_name(std::uint32_t at, std::uint32_t length) const;  // length: key_length(at)
    std::uint32_t key_length(std::uint32_t at) const;

    std::string_view text_;
    std::string own_;  // strings that differ from their written text (escapes, CRLF)
    struct Owned {
        std::uint32_t at;  // where the string is written; increasing
        std::uint32_t offset;
        std::uint32_t length;
    };
    std::vector<Owned> owned_;
    // Containers, each a head (offset; count and length) then its values (a table: key offset,
    // value word pairs). A value word is its type in the top four bits over a scalar's offset
    // or a container's head. Kept in fixed chunks, so that growing it never copies it.
    static constexpr unsigned kChunkBits = 14;
    std::vector<std::unique_ptr<std::uint32_t[]>> chunks_;
    std::size_t pool_size_ = 0;
    std::uint32_t pool(std::size_t i) const { return chunks_[i >> kChunkBits][i & ((1u << kChunkBits) - 1)]; }
    void push(std::uint32_t word);
    std::uint32_t root_ = 0;
    std::unique_ptr<detail::Lines> lines_;  // built on the first position asked for
};

// Parses TOML 1.0 text: UTF-8, one optional byte order mark at the start, under 256 MB.
std::expected<Document, Error> parse(std::string_view text);

// The several-line report of a failure at `where` in `text` (a document's text()):
// "TOML parse error at line {}, column {}", the source line with one caret per byte of the
// offending text on that line, then the message; each line ended by a line feed.
std::string report(std::string_view text, const Position& where, std::string_view message);

}  // namespace quarn::toml
