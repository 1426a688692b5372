// Log rows: the server's rows mapped to output rows and their published schema, human
// lines, the query metadata line, the scan-cost lines, and the stats and SQL renderers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json.hpp"
#include "logs/query.hpp"

namespace quarn::logs {

using JsonValue = nlohmann::json;

struct Page {
    std::vector<JsonValue> rows;  // as delivered, newest first
    std::optional<std::string> cursor;
    std::optional<JsonValue> meta;
    // A page that is only printed keeps its rows as text instead of `rows`: the body, which
    // the streaming reader accepted, and each row's place in it (newest first).
    std::string text;
    std::vector<JsonSpan> text_rows;

    std::size_t row_count() const { return rows.size() + text_rows.size(); }

    // A cursor, or meta's "partial" being the boolean true.
    bool partial() const;
};

JsonValue json_row(const JsonValue& row);
// Appends the compact JSON of json_row(row), written without building it.
void append_json_row(std::string& out, const JsonValue& row);
JsonValue row_schema();
std::string render_row(const JsonValue& row, bool colour, bool utc);
JsonValue stderr_meta(const LogScope& scope, const LogQuery& query, const Page& page);
std::optional<std::string> cost_line(const Page& page);
std::optional<std::string> analytic_cost_line(const JsonValue& response);
// "512 B", "2.0 KB", "5120.0 MB".
std::string size_text(std::uint64_t bytes);

// Row `index` of the page (either form), as append_json_row or render_row writes it, and "\n".
void append_page_row(std::string& out, const Page& page, std::size_t index, bool json, bool colour, bool utc);
// The page's rows oldest first, each ending in "\n": NDJSON output rows or human lines.
void render_rows(std::string& out, const Page& page, bool json, bool colour, bool utc);

// The integer value when it lies in the signed 64-bit range.
std::optional<std::int64_t> as_i64(const JsonValue* v);
// row[key] when row is an object that has it; null otherwise.
const JsonValue* member(const JsonValue& row, const char* key);

// From a "link" header: the text after "cursor=", cut at "&" or ">"; absent without "cursor=".
std::optional<std::string> cursor_from_link(std::string_view link);

std::string render_stats(const JsonValue& answer);
std::string render_table(const JsonValue& answer);

}  // namespace quarn::logs
