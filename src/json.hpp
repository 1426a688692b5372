// Compact JSON text as every envelope, event and row is written: sorted keys,
// invalid UTF-8 replaced, exact 64-bit integers, shortest floats, non-finite as null.
// Also the one JSON reader: whole input, bounded nesting, no exceptions.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quarn {

// Deeper documents are not valid JSON here, so no reader, copy or writer recurses without bound.
inline constexpr std::size_t kMaxJsonDepth = 512;

std::string dump_json(const nlohmann::json& value);
// dump_json's text appended to `out`.
void append_json(std::string& out, const nlohmann::json& value);

// Parses all of `text` without throwing; a discarded value means the text was not JSON
// (a NUL byte anywhere or nesting deeper than kMaxJsonDepth included). `callback` is the
// library's parser callback.
nlohmann::json parse_json(std::string_view text, const nlohmann::json::parser_callback_t& callback = nullptr);

// Parses without throwing; on failure the parser's own words for why the text is not JSON.
std::expected<nlohmann::json, std::string> parse_json_explained(std::string_view text);

// Why the document in `text` would not come back as it is once parsed and written again:
// a duplicate member, an integer outside the 64-bit range, or a number whose value the
// written form would not keep. Absent when it would, and when `text` is not JSON for another reason.
std::optional<std::string> json_round_trip_problem(std::string_view text);

}  // namespace quarn
