// The JSON tree: its limits, its readers and writers of documents, and typed readers of their members.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quarn {

// The one name of the JSON tree type.
using JsonValue = nlohmann::json;

// Deeper documents are not valid JSON here, so no reader, copy or writer recurses without bound.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Compact JSON text as every envelope, event and row is written: sorted keys, invalid UTF-8
// replaced, exact 64-bit integers, shortest floats, non-finite as null.
std::string dump_json(const JsonValue& value);
// dump_json's text appended to `out`.
void append_json(std::string& out, const JsonValue& value);
// Compact JSON text with the members in the order they were set, invalid UTF-8 replaced: for
// the request bodies and helper answers whose members keep the order we wrote them in.
std::string dump_json_in_order(const nlohmann::ordered_json& value);

// The tree's reader: parses all of `text` without throwing; a discarded value means the text
// was not JSON (a NUL byte anywhere or nesting deeper than kMaxJsonDepth included). `callback`
// is the library's parser callback. parse_json_explained and parse_json_answer below read as it
// does; the streaming reader of large answers is in json_stream.hpp.
JsonValue parse_json(std::string_view text, const JsonValue::parser_callback_t& callback = nullptr);

// Parses without throwing; on failure the parser's own words for why the text is not JSON.
std::expected<JsonValue, std::string> parse_json_explained(std::string_view text);

// A server's answer, read as parse_json_explained reads it except that a number beyond the
// double range (which no reader of a member could use) reads as null in place of failing the
// whole answer.
std::expected<JsonValue, std::string> parse_json_answer(std::string_view text);

// Why the document in `text` would not come back as it is once parsed and written again:
// a duplicate member, an integer outside the 64-bit range, or a number whose value the
// written form would not keep. Absent when it would, and when `text` is not JSON for another reason.
std::optional<std::string> json_round_trip_problem(std::string_view text);

// Typed readers of a parsed document's members, the one way server answers and our own files
// are read: `pointer` is a path of member names ("/spec/keys"; "" is `item` itself), and each
// reader gives absent (null, 0) when a level on the way is not an object, the member is
// missing, or it holds another type.
const JsonValue* member_at(const JsonValue& item, std::string_view pointer);
std::optional<std::string> text_member(const JsonValue& item, std::string_view pointer);
// The member's string itself, not copied.
const std::string* string_at(const JsonValue& item, std::string_view pointer);
// An integer within the signed 64-bit range.
std::optional<std::int64_t> int_at(const JsonValue& item, std::string_view pointer);
// int_at, 0 when absent.
std::int64_t int_member(const JsonValue& item, std::string_view pointer);
// A non-negative integer within the unsigned 64-bit range.
std::optional<std::uint64_t> uint_at(const JsonValue& item, std::string_view pointer);
std::optional<bool> bool_at(const JsonValue& item, std::string_view pointer);

}  // namespace quarn
