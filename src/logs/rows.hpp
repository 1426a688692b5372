// Log rows: the server's rows mapped to output rows and their published schema, human
// lines, the query metadata line and the scan-cost lines. The stats and SQL answers' human
// forms are in logs/stats.* and logs/sql_table.*.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "json_stream.hpp"
#include "logs/query.hpp"

namespace quarn::logs {

struct Page {
    // The body as received, the server's rows newest first, kept as text: rows are read from
    // it one at a time and never held as a tree, so a number or string the tree cannot hold
    // passes as it came. Empty, or JSON that the lenient reader (index_json_array) accepted.
    std::string text;
    JsonArrayIndex index;
    std::optional<std::string> cursor;
    std::optional<JsonValue> meta;

    std::size_t row_count() const { return index.count; }

    // A cursor, or meta's "partial" being the boolean true.
    bool partial() const;
};

// A page of the body `text`; what is wrong with it when it is not JSON.
std::expected<Page, std::string> page_of_text(std::string text);
// Calls `row` with the text of each row of the page, newest first, or oldest first with
// `backward`, while it returns true.
void for_each_row(const Page& page, bool backward, const std::function<bool(std::string_view row)>& row);

// A row's "createdAt" when it is an integer within the signed 64-bit range.
std::optional<std::int64_t> row_created_at(std::string_view row);
// A row's member `key`, decoded, when the row is an object and that member a string.
std::optional<std::string> row_string(std::string_view row, std::string_view key);

JsonValue json_row(const JsonValue& row);
// Appends the compact JSON of json_row(row), written without building it.
void append_json_row(std::string& out, const JsonValue& row);
JsonValue row_schema();
std::string render_row(const JsonValue& row, bool colour, bool utc);
JsonValue stderr_meta(const LogScope& scope, const LogQuery& query, const Page& page);
std::optional<std::string> cost_line(const Page& page);
// The cost line of an analytics answer that holds "meta".
std::optional<std::string> analytic_cost_line(const JsonText& answer);
// "512 B", "2.0 KB", "5120.0 MB".
std::string size_text(std::uint64_t bytes);

// The rows of block `block` of the page's index, oldest first, each as append_json_row or
// render_row writes it, and "\n": read from the page's text, so that what the lenient reader
// takes beyond the tree is written as append_json_text writes it. `drain` is offered `out`
// after each row, and in a block whose text is large also while a row is written; it may write
// `out` away.
void append_block_rows(std::string& out, const Page& page, std::size_t block, bool json, bool colour, bool utc,
                       const std::function<void(std::string&)>& drain);
// The page's rows oldest first, each ending in "\n": NDJSON output rows or human lines.
void render_rows(std::string& out, const Page& page, bool json, bool colour, bool utc);

// row[key] when row is an object that has it; null otherwise. Unlike member_at, `key` is one
// key as it is, so that a name from the server (an SQL column's) may hold "/".
const JsonValue* member(const JsonValue& row, std::string_view key);

// From a "link" header: the text after "cursor=", cut at "&" or ">"; absent without "cursor=".
std::optional<std::string> cursor_from_link(std::string_view link);

}  // namespace quarn::logs
