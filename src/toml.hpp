// The TOML 1.0 reader: text in, a document out whose tables keep document order and whose
// every key and value carries its position. Depth-bounded, linear in the input, no exceptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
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
struct StrRef {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;  // the top bit set: offset is into the document's own buffer
};
struct ValueData {  // 28 bytes: only 4-byte members, so that a million of them stay small
    Type type = Type::Boolean;
    std::uint8_t unused = 0;
    Position position;
    std::uint32_t payload[2] = {0, 0};
};
struct KeyData {
    StrRef name;
    Position position;
};
struct Entry {
    KeyData key;
    ValueData value;
};
struct TableData;
struct ArrayData;
}  // namespace detail

class Document;
class Table;
class Array;

// One value of a document; valid while the document and its text live.
class Node {
public:
    Type type() const { return v_->type; }
    Position position() const { return v_->position; }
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
    Node(const Document* doc, const detail::ValueData* v) : doc_(doc), v_(v) {}
    const Document* doc_;
    const detail::ValueData* v_;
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
    bool is_inline() const;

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
    bool is_array_of_tables() const;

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

    Table root() const { return Table(this, 0); }
    std::string_view text() const { return text_; }  // without its byte order mark

private:
    friend class Node;
    friend class Table;
    friend class Array;
    friend class Parser;
    std::string_view name(detail::StrRef ref) const;

    std::string_view text_;
    std::string own_;  // strings that differ from their written text (escapes, CRLF, trimmed newline)
    std::vector<detail::TableData> tables_;
    std::vector<detail::ArrayData> arrays_;
    std::vector<DateTime> datetimes_;
};

// Parses TOML 1.0 text: UTF-8, one optional byte order mark at the start.
std::expected<Document, Error> parse(std::string_view text);

// The several-line report of a failure at `where` in `text` (a document's text()):
// "TOML parse error at line {}, column {}", the source line with one caret per byte of the
// offending text on that line, then the message; each line ended by a line feed.
std::string report(std::string_view text, const Position& where, std::string_view message);

}  // namespace quarn::toml
