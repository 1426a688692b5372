/*
 * Lays out plain-text tables. render escapes a copy of the cells; render_escaped measures each
 * column's widest text as utf8_length counts it and pads every cell to that width, trimming
 * trailing spaces from each line. The header row fixes the column count: a row's extra cells are
 * dropped and its missing ones are rendered empty. emit_listing ties a table to a list command's
 * answer, printing the table in human mode only and sending the answer as the envelope in both
 * modes.
 */
#include "table.hpp"

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quarn {
namespace {

// The row's cells for columns [first, end), with empty left-aligned cells where it has none.
std::vector<Cell> row_cells_padded(const std::vector<Cell>& row, std::size_t first, std::size_t end) {
    std::vector<Cell> cells;
    // Guards the reserve against end < first, where the unsigned subtraction would wrap around.
    cells.reserve(end > first ? end - first : 0);
    for (std::size_t i = first; i < end; ++i) {
        cells.push_back(i < row.size() ? row[i] : Cell{});
    }
    return cells;
}

// A column is right-aligned only when its header and every cell present in it are.
std::vector<bool> column_flags(const Table& table) {
    // A right header over cells "100m" (right) and "?" (left) makes the whole column left-aligned.
    // A row's cells past the header count are ignored.
    std::vector<bool> right;
    right.reserve(table.headers.size());
    for (const auto& h : table.headers) right.push_back(h.right);
    for (const auto& row : table.rows) {
        for (std::size_t i = 0; i < right.size() && i < row.size(); ++i) {
            if (!row[i].right) right[i] = false;
        }
    }
    return right;
}

std::string render_line(const std::vector<Cell>& cells, const std::vector<std::size_t>& widths,
                        const std::vector<bool>& right) {
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        // Three spaces separate columns and one more precedes every cell. Widths {4, 3} with cells
        // "ab" and "c" give " ab  " + "   " + " c  ", whose trailing spaces are then trimmed.
        if (i > 0) line += "   ";
        line.push_back(' ');
        const std::size_t len = utf8_length(cells[i].text);
        const std::string pad(widths[i] > len ? widths[i] - len : 0, ' ');
        if (right[i]) {
            line += pad;
            line += cells[i].text;
        } else {
            line += cells[i].text;
            line += pad;
        }
    }
    return line;
}

}  // namespace

Cell cell(std::string_view text) { return Cell{std::string(text), false}; }

std::vector<Cell> header_cells(std::initializer_list<std::string_view> titles) {
    std::vector<Cell> cells;
    cells.reserve(titles.size());
    for (auto t : titles) cells.push_back(cell(t));
    return cells;
}

std::string Table::render(std::string_view empty_message) const {
    // No rows means the empty message alone, with no header line, whatever the headers hold.
    if (rows.empty()) return std::string(empty_message);
    // Cells hold text from the server: escaped before the widths are measured.
    Table shown = *this;
    for (auto& c : shown.headers) c.text = escape_controls(c.text);
    for (auto& row : shown.rows)
        for (auto& c : row) c.text = escape_controls(c.text);
    return shown.render_escaped();
}

std::string Table::render_escaped() const {
    const std::size_t columns = headers.size();
    std::vector<std::size_t> widths(columns, 0);
    auto widen = [&](const std::vector<Cell>& cells) {
        for (std::size_t i = 0; i < columns && i < cells.size(); ++i) {
            const std::size_t len = utf8_length(cells[i].text);
            if (len > widths[i]) widths[i] = len;
        }
    };
    widen(headers);
    for (const auto& row : rows) widen(row);
    const std::vector<bool> right = column_flags(*this);

    std::string out;
    auto put = [&](const std::vector<Cell>& cells) {
        // Trimming drops the padding of a left-aligned last column and of empty cells at the end
        // of a line.
        out += trim_end_ws(render_line(row_cells_padded(cells, 0, columns), widths, right));
        out.push_back('\n');
    };
    put(headers);
    for (const auto& row : rows) put(row);
    return out;
}

void emit_listing(const OutputContext& ctx, const std::string& heading, std::vector<Cell> headers,
                  JsonValue answer, std::string_view empty_message,
                  const std::function<std::vector<Cell>(const JsonValue&)>& row) {
    // The row callback runs once per array element, and only in human mode.
    if (!ctx.json) {
        print_human(ctx, heading);
        Table table;
        table.headers = std::move(headers);
        if (answer.is_array())
            for (const auto& item : answer) table.rows.push_back(row(item));
        print_human(ctx, table.render(empty_message));
    }
    emit_ok(ctx, std::move(answer));
}

}  // namespace quarn
