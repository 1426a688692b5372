// Command-layer helpers: the id of a platform answer, the lookup by name or id,
// URL opening, the prompt.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "out.hpp"

namespace quarn {

// The /metadata/id of a platform answer when it is a non-empty string: an empty id would
// put the collection's path where the resource's belongs.
std::optional<std::string> id_of(const JsonValue& answer);

// The members of a listed item that a reference may equal, as pointers ("/spec/name"):
// `first`, else `second` when there is one.
struct ListedKeys {
    const char* first;
    const char* second = nullptr;
};
inline constexpr ListedKeys kByNameOrId{"/spec/name", "/metadata/id"};
inline constexpr ListedKeys kByName{"/spec/name"};

// The one lookup by name or id: the first item of `list` whose member at one of `keys` is
// the string `ref`; null when `list` is not an array or none matches.
const JsonValue* find_listed(const JsonValue& list, std::string_view ref, ListedKeys keys = kByNameOrId);
// The id (`id_of`) of a listed item; without one, kind Failure "the platform's answer for
// {what} has no id".
std::expected<std::string, CliError> required_id(const JsonValue& item, std::string_view what);
// `find_listed`, then `required_id`: absent when nothing matches; an error, never "absent",
// when the first match has no usable id.
std::expected<std::optional<std::string>, CliError> find_id(const JsonValue& list, std::string_view ref,
                                                            std::string_view what, ListedKeys keys = kByNameOrId);
// `find_id`, where nothing matching is kind NotFound with the message `not_found`.
std::expected<std::string, CliError> find_existing_id(const JsonValue& list, std::string_view ref,
                                                      std::string_view what, std::string_view not_found,
                                                      ListedKeys keys = kByNameOrId);

// Opens an http(s) URL with the system opener, without waiting; never fails.
void open_url(std::string_view url);

// Writes the question (no line end), reads one line from stdin, trimmed.
std::expected<std::string, CliError> prompt_line(std::string_view question);
// Exactly "yes" in any mix of ASCII letter cases.
bool is_yes_answer(std::string_view text);
// Asks `question` on the terminal: "y", "Y" or `is_yes_answer` goes on; any other answer is kind
// Usage "aborted".
CliResult confirm(std::string_view question);
}  // namespace quarn
