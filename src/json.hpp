// Compact JSON text as every envelope, event and row is written: sorted keys,
// invalid UTF-8 replaced, exact 64-bit integers, shortest floats, non-finite as null.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quarn {

std::string dump_json(const nlohmann::json& value);
// dump_json's text appended to `out`.
void append_json(std::string& out, const nlohmann::json& value);

// Parses without throwing; a discarded value means the text was not JSON.
nlohmann::json parse_json(std::string_view text);

// Parses without throwing; on failure the parser's own words for why the text is not JSON.
std::expected<nlohmann::json, std::string> parse_json_explained(std::string_view text);

}  // namespace quarn
