// Plain-text tables for the human mode of the list commands.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "out.hpp"

namespace quarn {

struct Cell {
    std::string text;
    bool right = false;
};

Cell cell(std::string_view text);

struct Table {
    std::vector<Cell> headers;
    std::vector<std::vector<Cell>> rows;

    // The empty message unchanged when there are no rows; else one line per row, header first,
    // with control characters in the cells escaped (escape_controls).
    std::string render(std::string_view empty_message) const;

private:
    std::string render_escaped() const;
};

// Header cells from titles, each left-aligned.
std::vector<Cell> header_cells(std::initializer_list<std::string_view> titles);

// The end of a list command: in human mode the heading, then a table with one row per
// element of an array answer (none for any other answer); then the answer as the envelope.
void emit_listing(const OutputContext& ctx, const std::string& heading, std::vector<Cell> headers,
                  JsonValue answer, std::string_view empty_message,
                  const std::function<std::vector<Cell>(const JsonValue&)>& row);

}  // namespace quarn
