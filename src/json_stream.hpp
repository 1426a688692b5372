// The streaming JSON scanner of large pages: validates, indexes and rewrites JSON texts without building a tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

// A byte range [begin, end) of a text.
struct JsonSpan {
    std::size_t begin = 0, end = 0;
};
// The strict reader: it accepts exactly the texts parse_json accepts (its limits included).
// The elements of the document in `text` when it is an array, in order; an empty list when it is
// JSON of another kind; nothing when it is not JSON.
std::optional<std::vector<JsonSpan>> scan_json_array(std::string_view text);

// Where the elements of an array text are, kept small beside the text whatever the elements'
// size: the start of every kStride-th element.
struct JsonArrayIndex {
    static constexpr std::size_t kStride = 64;
    std::size_t count = 0;
    std::vector<std::size_t> marks;
    bool array = false;  // the text is an array (count 0 otherwise)
    bool lossy = false;  // some string holds bytes that are not UTF-8
    std::size_t blocks() const { return marks.size(); }
};
// The lenient reader of log pages: the grammar and limits of the strict one, but it also takes
// what a row may carry and the tree refuses: a number no double holds, a surrogate escape
// without its pair and bytes that are not UTF-8 inside a string. On failure, what is wrong
// and where.
std::expected<JsonArrayIndex, std::string> index_json_array(std::string_view text);
// The spans of the elements of block `block` of an indexed text, into `elements`.
void json_array_block(std::string_view text, const JsonArrayIndex& index, std::size_t block,
                      std::vector<JsonSpan>& elements);
// Where the accepted value that starts at `at` of `text` ends.
std::size_t json_value_end(std::string_view text, std::size_t at);
// Where the element after the one that ends at `at` of an accepted array starts.
std::size_t json_next_element(std::string_view text, std::size_t at);

// Appends the compact JSON (as dump_json writes it) of `value`, the text of one JSON value that
// a reader accepted, without building a tree and never holding a second copy of a large value.
// What the lenient reader takes beyond the tree is written so: a number no double or 64-bit
// integer holds as its text, a lone surrogate escape as it came and, with `lossy`, bytes that
// are not UTF-8 as U+FFFD. `drain`, when given, is offered `out` every time it has grown by
// some tens of kilobytes, and may write it away.
void append_json_text(std::string& out, std::string_view value, bool lossy = false,
                      const std::function<void(std::string&)>* drain = nullptr);
// Calls `piece` with the decoded text of the accepted JSON string `value` (quotes included), in
// pieces of some tens of kilobytes that split no character: a lone surrogate escape as U+FFFD
// and, with `lossy`, bytes that are not UTF-8 as U+FFFD too.
void for_each_string_piece(std::string_view value, bool lossy, const std::function<void(std::string_view)>& piece);
// One member of an accepted object's text.
struct JsonMember {
    std::string_view key;        // the key's text, quotes included (json_string_text decodes it)
    std::string_view value;      // the value's text
    bool key_escaped = false;    // the key holds an escape
    bool value_escaped = false;  // the value is a string that holds an escape
};
// The members of the accepted object that `object` starts with, in order, into `members`; the
// object's length.
std::size_t json_members(std::string_view object, std::vector<JsonMember>& members);
// Calls `member` with each member of an accepted object's text, in order: the key decoded
// and the value's text.
void for_each_json_member(std::string_view object,
                          const std::function<void(std::string_view key, std::string_view value)>& member);
// The text of a JSON string value that a reader accepted, quotes included, decoded (a lone
// surrogate escape as U+FFFD; bytes that are not UTF-8 are left as they are); views `value`
// when it holds no escape, else is built in `scratch`.
std::string_view json_string_text(std::string_view value, std::string& scratch);
// The value text of the member `key` (one key as it is, "/" included) of the accepted object
// `object`: the last of that name, as the tree keeps it; empty when `object` is not an object
// or has no such member.
std::string_view json_member_text(std::string_view object, std::string_view key);
// json_member_text along `pointer`, a path of member names ("" is `text` itself, white space
// around it dropped).
std::string_view json_text_at(std::string_view text, std::string_view pointer);
// Calls `element` with the text of each element of the accepted array `array`, in order;
// nothing when it is not an array.
void for_each_json_element(std::string_view array, const std::function<void(std::string_view)>& element);

// A JSON text that the lenient reader (index_json_array) accepted, as it came, and whether it
// holds bytes that are not UTF-8 (written and shown as U+FFFD).
struct JsonText {
    std::string text;
    bool lossy = false;
};
std::expected<JsonText, std::string> read_json_text(std::string text);

// The integer of a JSON number text when it is an integer literal within the signed 64-bit range.
std::optional<std::int64_t> json_int64_text(std::string_view value);

}  // namespace quarn
