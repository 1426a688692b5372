#include "logs/sql_table.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quarn::logs {
namespace {

using Drain = std::function<void(std::string&)>;

// The first `width` characters of a text.
std::string_view cut_chars(std::string_view text, std::size_t width) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (chars == width) return text.substr(0, i);
            ++chars;
        }
    }
    return text;
}

// A JSON string's text decoded for the terminal (with `escape`, its controls escaped), read at most
// a few hundred bytes into it: what is shown of it is cut to a cell's width.
std::string shown_string(std::string_view value, bool lossy, bool escape, std::size_t keep = SIZE_MAX) {
    std::string out;
    for_each_string_piece(value, lossy, [&](std::string_view piece) {
        if (out.size() >= keep) return;
        if (escape) out += escape_controls(piece);
        else out += piece;
    });
    return out;
}

// What a table cell shows of a value: a string's text, anything else's JSON as written on
// stdout, controls escaped; only its start, which is all a cell can show.
std::string cell_text(std::string_view value, bool lossy) {
    constexpr std::size_t kKeep = 512;
    if (value[0] == '"') return shown_string(value, lossy, true, kKeep);
    std::string written;
    // Past kKeep bytes the rest is dropped as it comes: a cell never holds a large value.
    const Drain cap = [](std::string& s) {
        if (s.size() > 2 * kKeep) s.resize(kKeep);
    };
    append_json_text(written, value, lossy, &cap);
    written.resize(std::min(written.size(), kKeep));
    return escape_controls(written);
}

}  // namespace

void render_table(std::string& out, const JsonText& answer, const Drain& drain) {
    constexpr std::size_t kMaxWidth = 60;
    const std::string_view text = answer.text;
    std::vector<std::string> columns;
    for_each_json_element(json_text_at(text, "/columns"), [&](std::string_view item) {
        if (item[0] == '"') columns.push_back(shown_string(item, answer.lossy, false));
    });
    // A column's name is a key as it is, "/" included; a repeated name shows the same member.
    std::unordered_map<std::string_view, std::size_t> slot;
    std::vector<std::size_t> slots;
    for (const auto& name : columns) slots.push_back(slot.emplace(name, slot.size()).first->second);
    std::vector<std::string_view> values(slot.size());
    std::vector<std::string> line(columns.size());
    // The cells of a row, each cut to kMaxWidth characters.
    auto cells_of = [&](std::string_view row) {
        std::fill(values.begin(), values.end(), std::string_view());
        if (row[0] == '{') {
            for_each_json_member(row, [&](std::string_view key, std::string_view value) {
                const std::string repaired = answer.lossy && !is_valid_utf8(key) ? utf8_lossy(key) : std::string();
                const auto it = slot.find(repaired.empty() ? key : std::string_view(repaired));
                if (it != slot.end()) values[it->second] = value;
            });
        }
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const std::string_view v = values[slots[i]];
            line[i] = v.empty() || v == "null" ? std::string("—") : cell_text(v, answer.lossy);
            line[i].resize(cut_chars(line[i], kMaxWidth).size());
        }
    };
    const std::string_view rows = json_text_at(text, "/rows");
    std::vector<std::size_t> widths;
    for (const auto& col : columns) widths.push_back(std::min(utf8_length(escape_controls(col)), kMaxWidth));
    for_each_json_element(rows, [&](std::string_view row) {
        cells_of(row);
        for (std::size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], utf8_length(line[i]));
    });
    auto write = [&](const std::vector<std::string>& texts) {
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (i > 0) out += "  ";
            append_padded(out, cut_chars(texts[i], widths[i]), widths[i]);
        }
        out.push_back('\n');
        drain(out);
    };
    std::vector<std::string> heads;
    for (const auto& col : columns) heads.push_back(escape_controls(col));
    write(heads);
    std::vector<std::string> rule;
    for (std::size_t w : widths) {
        std::string r;
        for (std::size_t i = 0; i < w; ++i) r += "─";
        rule.push_back(std::move(r));
    }
    write(rule);
    for_each_json_element(rows, [&](std::string_view row) {
        cells_of(row);
        write(line);
    });
}
}  // namespace quarn::logs
