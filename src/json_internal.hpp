// What the JSON tree (json.cpp) and the streaming scanner (json_stream.cpp) share; not for use outside those two files.
#pragma once

#include <string>
#include <string_view>

namespace quarn::json_internal {

// `valid`, which is UTF-8, as a quoted JSON string: the short escapes, \u00XX for the other
// control bytes, every other byte as it is.
void put_escaped(std::string& out, std::string_view valid);
// A double as dump_json writes it (null when it is not finite).
void put_double(std::string& out, double d);

}  // namespace quarn::json_internal
