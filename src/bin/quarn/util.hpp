// Command-line half helpers: resource id lookup, URL opening, prompts, query decoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "out.hpp"

namespace quarn {

// item[outer][inner] (such as /spec/name), when both levels are objects and the member exists.
const JsonValue* member_at(const JsonValue& item, const char* outer, const char* inner);
// The same member when it is a string.
std::optional<std::string> string_at(const JsonValue& item, const char* outer, const char* inner);

// A member of `item` at `pointer` (such as "/status/currentVersion") as a signed 64-bit
// integer; 0 when absent, not an integer, or out of range.
std::int64_t int_member(const JsonValue& item, const char* pointer);
// The same member, absent when it is not such an integer.
std::optional<std::int64_t> int_at(const JsonValue& item, const char* pointer);
// A member at `pointer` when it is a string.
std::optional<std::string> text_member(const JsonValue& item, const char* pointer);

// The /metadata/id of a platform answer when it is a non-empty string: an empty id would
// put the collection's path where the resource's belongs.
std::optional<std::string> id_of(const JsonValue& answer);

// The first item of `list` whose /spec/name, else /metadata/id, is the string `ref`; null
// when `list` is not an array or none matches.
const JsonValue* find_listed(const JsonValue& list, std::string_view ref);
// The id (`id_of`) of a listed item; without one, kind Failure "the platform's answer for
// {what} has no id".
std::expected<std::string, CliError> required_id(const JsonValue& item, std::string_view what);
// `find_listed`, then `required_id`: absent when nothing matches; an error, never "absent",
// when the first match has no usable id.
std::expected<std::optional<std::string>, CliError> find_id(const JsonValue& list, std::string_view ref,
                                                            std::string_view what);

// The first item of `list` whose /spec/name is the string `name`; null when `list` is not
// an array or none matches.
const JsonValue* find_by_spec_name(const JsonValue& list, std::string_view name);

// Opens an http(s) URL with the system opener, without waiting; never fails.
void open_url(std::string_view url);

struct StdinLine {
    std::string text;     // with its line end, when it had one
    bool at_end = false;  // standard input reached its end
};
// One line of stdin, taking nothing past its end; invalid UTF-8 or a read failure is an error text.
std::expected<StdinLine, std::string> read_stdin_line();

// All of stdin; a read failure or invalid UTF-8 is an error text.
std::expected<std::string, std::string> read_stdin_all();

// Writes the question (no line end), reads one line from stdin, trimmed.
std::expected<std::string, CliError> prompt_line(std::string_view question);

// A query-string value: "+" is a space, valid %XX escapes decoded, invalid UTF-8 → U+FFFD.
std::string urldecode(std::string_view text);
// The bytes of a URL part: valid %XX escapes decoded, everything else as it is.
std::string percent_decode(std::string_view text);

}  // namespace quarn
