// The human form of an SQL answer: its rows as a table under its columns, read from its text so
// that every number shows the digits the server sent; each cell is cut to a width.
#pragma once

#include <functional>
#include <string>

#include "json_stream.hpp"

namespace quarn::logs {

// Appends the table to `out`; `drain` is offered `out` after each line and may write it away.
void render_table(std::string& out, const JsonText& answer, const std::function<void(std::string&)>& drain);

}  // namespace quarn::logs
