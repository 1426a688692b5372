/*
 * Turns a page of log rows from the log API into output: one JSON object per row with a fixed
 * member order, or one human-readable line per row. The page keeps its text whole together with an
 * index of array blocks. Rendering walks the blocks from last to first and the rows of each in
 * reverse, so rows that arrive newest first come out oldest first. RowText records the raw value
 * text of each wanted member of a row, and values that are written unchanged are copied straight
 * from that text; json_row, append_json_row and render_row give the same layouts from a parsed
 * tree. A drain callback lets the caller write output away as it grows, so large blocks and long
 * messages go out a piece at a time.
 */
#include "logs/rows.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <climits>
#include <cstdint>

#include "json.hpp"
#include "json_stream.hpp"
#include "util/number.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quarn::logs {
namespace {

// Passed where there is no row object: member finds nothing in it, so append_json_row writes every
// member as null.
const JsonValue kNull;

using Drain = std::function<void(std::string&)>;

// A count: the member's non-negative integer, 0 when it holds anything else.
std::uint64_t count_at(const JsonValue& item, std::string_view pointer) { return uint_at(item, pointer).value_or(0); }

// Segment and byte counts from a meta object; a missing or non-integer count is 0.
struct Scan { std::uint64_t fetched = 0, listed = 0, bytes = 0; };

Scan scan_of(const JsonValue& meta) {
    return {count_at(meta, "/segmentsFetched"), count_at(meta, "/segmentsListed"), count_at(meta, "/bytesScanned")};
}

void append_time_of_day(std::string& out, std::int64_t t) {
    // Floors to whole seconds so an instant before the epoch shows the second it falls in, then
    // takes the second of the UTC day. Example: t = -1 ns gives secs -1 and sod 86399, shown as
    // 23:59:59.
    std::int64_t secs = t / 1'000'000'000;
    if (t % 1'000'000'000 < 0) --secs;
    std::int64_t sod = secs % 86400;
    if (sod < 0) sod += 86400;
    // Each digit is taken straight from sod, where 36000 s is ten hours and 600 s is ten minutes.
    // Example: sod 45296 gives 12:34:56.
    const char buf[] = {static_cast<char>('0' + sod / 36000), static_cast<char>('0' + sod / 3600 % 10), ':',
                        static_cast<char>('0' + sod / 600 % 6),   static_cast<char>('0' + sod / 60 % 10),  ':',
                        static_cast<char>('0' + sod % 60 / 10),   static_cast<char>('0' + sod % 10)};
    out.append(buf, sizeof buf);
}

// High bits of a word's bytes; ones in each byte.
constexpr std::uint64_t kHighs = 0x8080808080808080ull, kOnes = 0x0101010101010101ull;

// Whether every byte is printable ASCII (0x20 to 0x7E), which escape_controls leaves as it is.
bool printable_ascii(std::string_view text) {
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + i, sizeof w);
        // A byte below 0x20 borrows, 0x7F carries into its high bit, and 0x80 up has it set.
        if (((w - kOnes * 0x20) | (w + kOnes) | w) & kHighs) return false;
    }
    // The last 0 to 7 bytes are checked one at a time; where char is signed, bytes from 0x80 up
    // are negative and fail the first test.
    for (; i < text.size(); ++i)
        if (text[i] < 0x20 || text[i] > 0x7E) return false;
    return true;
}

// Appends escape_controls(text); the characters appended.
std::size_t append_escaped(std::string& out, std::string_view text) {
    // Printable ASCII is appended as it is, and its byte count is its character count; any other
    // text is escaped and measured in UTF-8 characters so padding lines up.
    if (printable_ascii(text)) {
        out += text;
        return text.size();
    }
    const std::string escaped = escape_controls(text);
    out += escaped;
    return utf8_length(escaped);
}

void pad(std::string& out, std::size_t chars, std::size_t width) {
    // No padding when the text already fills the width; the column simply grows.
    if (chars < width) out.append(width - chars, ' ');
}

}  // namespace

bool Page::partial() const {
    // A cursor means more rows follow, so the page is partial whatever meta says.
    if (cursor) return true;
    return meta && bool_at(*meta, "/partial").value_or(false);
}

const JsonValue* member(const JsonValue& row, std::string_view key) {
    if (!row.is_object()) return nullptr;
    const auto it = row.find(key);
    return it == row.end() ? nullptr : &*it;
}

namespace {
// Output member → server key, in the output's sorted order; "time" is computed.
constexpr std::pair<const char*, const char*> kRowMembers[] = {
    {"attributes", "attributes"}, {"component", "component"}, {"id", "id"},
    {"instance", "instance"},     {"level", "level"},         {"message", "message"},
    {"node", "nodeId"},           {"process", "process"},     {"resource", "resourceId"},
    {"severity", "severityNumber"}, {"source", "source"},     {"span_id", "spanId"},
    {"stream", "stream"},         {"time", nullptr},          {"trace_id", "traceId"},
    {"ts", "createdAt"},          {"ts_observed", "tsObserved"}, {"ts_origin", "tsOrigin"},
};
}  // namespace

JsonValue json_row(const JsonValue& row) {
    JsonValue out = JsonValue::object();
    for (const auto& [name, key] : kRowMembers) {
        if (key == nullptr) {
            // time is the RFC 3339 form of createdAt, or null when createdAt is missing or not an
            // integer.
            const auto t = int_at(row, "/createdAt");
            out[name] = t ? JsonValue(rfc3339(*t)) : JsonValue(nullptr);
        } else {
            const JsonValue* v = member(row, key);
            out[name] = v != nullptr ? *v : JsonValue(nullptr);
        }
    }
    return out;
}

namespace {

constexpr std::size_t kMemberCount = std::size(kRowMembers);

// The slot of a server key in kRowMembers.
consteval std::size_t slot_of(std::string_view key) {
    // Runs at compile time; a key that is not in the table gives kMemberCount, which callers treat
    // as "no slot".
    for (std::size_t i = 0; i < kMemberCount; ++i)
        if (kRowMembers[i].second != nullptr && key == kRowMembers[i].second) return i;
    return kMemberCount;
}
// Slot of createdAt, whose value fills both "ts" and the computed "time".
constexpr std::size_t kCreatedAt = slot_of("createdAt");
// kRowMembers' server keys, measured once; empty for the computed member.
constexpr auto kServerKeys = [] {
    // Built at compile time so that row lookups compare against ready string_views instead of
    // measuring C strings.
    std::array<std::string_view, kMemberCount> keys{};
    for (std::size_t i = 0; i < kMemberCount; ++i)
        if (kRowMembers[i].second != nullptr) keys[i] = kRowMembers[i].second;
    return keys;
}();
constexpr std::string_view kNullText = "null";

// The output row from `put(out, slot)`, which writes the value of the member of kRowMembers[slot]
// (null when missing), and the "createdAt" instant.
template <class Put>
void write_row(std::string& out, std::optional<std::int64_t> created, Put put) {
    // `{"name":` and `,"name":`, built once.
    static const auto heads = [] {
        // The first head opens the object with '{' and the rest start with ',', so the table order
        // is the output order.
        std::array<std::string, kMemberCount> h;
        for (std::size_t i = 0; i < kMemberCount; ++i)
            h[i] = std::string(i == 0 ? "{\"" : ",\"") + kRowMembers[i].first + "\":";
        return h;
    }();
    for (std::size_t i = 0; i < kMemberCount; ++i) {
        out += heads[i];
        if (kRowMembers[i].second != nullptr) {
            put(out, i);
        } else if (created) {
            out.push_back('"');
            append_rfc3339(out, *created);
            out.push_back('"');
        } else {
            out += kNullText;
        }
    }
    out.push_back('}');
}

// The value texts of a row object's members that an output row reads, by slot; last one wins,
// as in the tree.
struct RowText {
    // An empty view means the member was absent. The views point into the page text, so a RowText
    // must not outlive it.
    std::string_view values[kMemberCount];
    bool escaped[kMemberCount] = {};  // a string value that holds an escape
    std::size_t length;               // of the row's text

    // `rest` starts with the row object.
    explicit RowText(std::string_view rest) {
        // thread_local keeps one member buffer per thread for reuse across rows; json_members
        // returns the row's length.
        thread_local std::vector<JsonMember> members;
        length = json_members(rest, members);
        std::string scratch;
        for (const JsonMember& m : members) {
            // An unescaped key is the text between its quotes; an escaped one is decoded into
            // scratch so that a key written with escapes still matches.
            const std::string_view key = m.key_escaped ? json_string_text(m.key, scratch) : m.key.substr(1, m.key.size() - 2);
            const std::size_t slot = slot_in_row(key);
            // Members that no output row reads are skipped.
            if (slot == kMemberCount) continue;
            values[slot] = m.value;
            escaped[slot] = m.value_escaped;
        }
    }

private:
    // slot_of for a key read from a row: the candidates by first byte, then whole keys.
    static std::size_t slot_in_row(std::string_view key) {
        static const auto by_first = [] {
            // Each first byte has up to four candidate slots, padded with kMemberCount; the table
            // is built once.
            std::array<std::array<std::uint8_t, 4>, 256> table{};
            for (auto& slots : table) slots.fill(kMemberCount);
            for (std::size_t i = 0; i < kMemberCount; ++i) {
                if (kRowMembers[i].second == nullptr) continue;
                auto& slots = table[static_cast<unsigned char>(kRowMembers[i].second[0])];
                std::size_t k = 0;
                while (slots[k] != kMemberCount) ++k;  // no first byte starts more than four keys
                slots[k] = static_cast<std::uint8_t>(i);
            }
            return table;
        }();
        // An empty key cannot match any server key.
        if (key.empty()) return kMemberCount;
        for (const std::uint8_t slot : by_first[static_cast<unsigned char>(key[0])]) {
            if (slot == kMemberCount) break;
            if (key == kServerKeys[slot]) return slot;
        }
        return kMemberCount;
    }
};

// Whether an accepted number's text is an integer literal.
bool integer_text(std::string_view number) {
    // The text is already a valid JSON number, so the absence of '.', 'e' and 'E' marks an
    // integer.
    for (const char c : number)
        if (c == '.' || c == 'e' || c == 'E') return false;
    return true;
}

std::optional<std::int64_t> int_text(std::string_view value) {
    // Empty means the member was absent; a number with a fraction or exponent gives nothing rather
    // than a truncated value.
    if (value.empty() || !integer_text(value)) return std::nullopt;
    return json_int64_text(value);
}

std::optional<std::string_view> string_text(std::string_view value, std::string& scratch) {
    // Only a JSON string yields text; numbers, literals and containers give nothing.
    if (value.empty() || value[0] != '"') return std::nullopt;
    return json_string_text(value, scratch);
}

// What a human line shows of a row.
struct RowView {
    // A row without createdAt keeps t at 0, so its line shows the epoch.
    std::int64_t t = 0;
    std::optional<std::string_view> level, process, component, resource, message;
    // The message as a JSON string's text, when it is read from a row's text.
    std::string_view message_text;
    // Set when message_text must be decoded with invalid UTF-8 replaced.
    bool lossy = false;
    std::optional<std::int64_t> instance;
};

// Values at least this large are written in pieces, so that a large one is never copied whole.
constexpr std::size_t kLargeValue = 1 << 16;

// append_json_text(out, value, lossy, drain), with the values that are written as they came
// (a short string without escapes, an integer, a literal) copied without being read again.
void append_member_value(std::string& out, std::string_view value, bool escaped, bool lossy, const Drain* drain) {
    // value is never empty here, because the caller writes null for an absent member first.
    switch (value[0]) {
        case '"':
            // A string is copied only when it has no escape, is below kLargeValue and needs no
            // UTF-8 repair; otherwise append_json_text writes it.
            if (escaped || value.size() >= kLargeValue || (lossy && !is_valid_utf8(value))) break;
            out += value;
            return;
        case 't':
        case 'f':
        case 'n':
            // A value starting with 't', 'f' or 'n' is one of the literals true, false and null,
            // and is copied.
            out += value;
            return;
        case '{':
        case '[':
            break;
        default:
            // A number with a fraction or an exponent is written by append_json_text instead.
            if (!integer_text(value)) break;
            // An integer keeps its text, past 64 bits too; only "-0" is written 0.
            out += value == "-0" ? std::string_view("0") : value;
            return;
    }
    append_json_text(out, value, lossy, drain);
}

// `rest` starts with the row; the length of the row's text.
std::size_t append_json_row_text(std::string& out, std::string_view rest, bool lossy, const Drain* drain) {
    if (rest[0] != '{') {
        // Not an object: every member is null, and nothing of the value is read.
        append_json_row(out, kNull);
        // The length is still returned so the caller can step to the next row when this one is not
        // an object.
        return json_value_end(rest, 0);
    }
    const RowText fields(rest);
    // createdAt is read from the same member texts, so "time" always agrees with "ts".
    write_row(out, int_text(fields.values[kCreatedAt]), [&](std::string& o, std::size_t slot) {
        // An empty view means the row lacked the member, and null keeps the same members in every
        // row.
        const std::string_view v = fields.values[slot];
        if (v.empty()) o += kNullText;
        else append_member_value(o, v, fields.escaped[slot], lossy, drain);
    });
    return fields.length;
}

}  // namespace

void append_json_row(std::string& out, const JsonValue& row) {
    // Same layout as append_json_row_text, built from a parsed row, with each member going through
    // append_json.
    write_row(out, int_at(row, "/createdAt"), [&](std::string& o, std::size_t slot) {
        const JsonValue* v = member(row, kRowMembers[slot].second);
        append_json(o, v != nullptr ? *v : kNull);
    });
}

JsonValue row_schema() {
    struct Prop { const char* name; const char* type; const char* description; };
    static constexpr Prop props[] = {
        {"id", "string", "Opaque row id; stable, used with ts as the pagination cursor."},
        {"ts", "integer", "Effective event time, nanos since epoch: ts_origin when known, else ts_observed."},
        {"ts_origin", "integer", "Producer time, when the pipeline actually learned it. Null = unknown (not zero)."},
        {"ts_observed", "integer", "Pipeline receipt time, nanos since epoch."},
        {"time", "string", "RFC-3339 rendering of ts, for convenience."},
        {"level", "string", "error | warn | info | debug | event."},
        {"severity", "integer", "OTel SeverityNumber (error=17, warn=13, info=9, debug=5)."},
        {"source", "string", "container | kernel | console | app (OTLP) | null for platform rows."},
        {"stream", "string", "stdout | stderr for a container line."},
        {"process", "string", "The app process this line came from (app scope only)."},
        {"instance", "integer", "The replica ordinal (app scope only)."},
        {"resource", "string", "The platform resource id (pod-… / ctr-… / vm-…)."},
        {"component", "string", "The platform component (operator scope)."},
        {"node", "string", "The node the record was shipped from."},
        {"message", "string", "The raw log body, verbatim and never rewritten."},
        {"attributes", "object", "Fields extracted from a structured body, beside (never instead of) message."},
        {"trace_id", "string", "OTel trace id, when the record carried one."},
        {"span_id", "string", "OTel span id, when the record carried one."},
    };
    JsonValue properties = JsonValue::object();
    // Each property is typed as its type or null, since a row may lack any member.
    for (const auto& p : props)
        properties[p.name] = {{"description", p.description}, {"type", JsonValue::array({p.type, "null"})}};
    return {
        {"$schema", "https://json-schema.org/draft/2020-12/schema"},
        {"title", "quarn log row"},
        {"description", "One NDJSON row on stdout. Additive-only: fields are added, never removed or retyped."},
        {"type", "object"},
        {"properties", std::move(properties)},
        {"required", JsonValue::array({"id", "ts", "level", "message"})},
    };
}

namespace {

void append_view(std::string& out, const RowView& row, bool colour, bool utc, const Drain* drain = nullptr) {
    const std::int64_t t = row.t;
    // A row without a level string is shown as INFO.
    const std::string_view lvl = row.level.value_or(std::string_view("info"));
    thread_local std::string label;
    // The label prefers process, with "/instance" when known, then component, then resource, else
    // '-'. Example: process "web" with instance 2 gives "web/2".
    if (row.process) {
        label = *row.process;
        if (row.instance) {
            label.push_back('/');
            label += std::to_string(*row.instance);
        }
    } else if (row.component) {
        label = *row.component;
    } else if (row.resource) {
        label = *row.resource;
    } else {
        label = "-";
    }
    // With utc the full instant is shown; otherwise only HH:MM:SS of the UTC day.
    if (utc) append_rfc3339(out, t);
    else append_time_of_day(out, t);
    out.push_back(' ');
    if (colour) {
        // Only error, warn and event get a colour, but the reset is written whenever colour is on.
        if (lvl == "error") out += "\x1b[31m";
        else if (lvl == "warn") out += "\x1b[33m";
        else if (lvl == "event") out += "\x1b[36m";
    }
    if (printable_ascii(lvl)) {
        // ASCII letters are upper-cased byte by byte and the level is padded to six columns.
        for (const char c : lvl) out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
        pad(out, lvl.size(), 6);
    } else {
        // Other levels are upper-cased by upper_case, escaped, and padded by their escaped
        // character count.
        pad(out, append_escaped(out, upper_case(lvl)), 6);
    }
    if (colour) out += "\x1b[0m";
    out.push_back(' ');
    // Labels are padded to 14 characters; a longer label pushes the message right.
    pad(out, append_escaped(out, label), 14);
    out.push_back(' ');
    if (row.message) {
        append_escaped(out, *row.message);
    } else if (!row.message_text.empty()) {
        // Decoded and escaped a piece at a time: a message may be most of the page.
        for_each_string_piece(row.message_text, row.lossy, [&](std::string_view piece) {
            append_escaped(out, piece);
            // drain is offered the buffer after each piece so a long message can be written away
            // while it is built.
            if (drain != nullptr) (*drain)(out);
        });
    }
}

std::optional<std::string_view> string_view_at(const JsonValue& row, std::string_view pointer) {
    // Nothing when string_at finds no string; the view borrows from row.
    const std::string* s = string_at(row, pointer);
    if (s == nullptr) return std::nullopt;
    return std::string_view(*s);
}

// `rest` starts with the row; the length of the row's text.
std::size_t append_row_view(std::string& out, std::string_view rest, bool lossy, bool colour, bool utc,
                            const Drain* drain) {
    if (rest[0] != '{') {
        // A row that is not an object shows time 0, INFO, '-' and no message.
        append_view(out, RowView{}, colour, utc);
        return json_value_end(rest, 0);
    }
    const RowText fields(rest);
    // One scratch string per decoded field, since each view may point into its own scratch.
    std::string scratch[4];
    auto text = [&](std::size_t slot, std::string& scratch) -> std::optional<std::string_view> {
        const std::string_view value = fields.values[slot];
        std::optional<std::string_view> v;
        // The text of an unescaped string is the slice between its quotes, with no copy.
        if (!value.empty() && value[0] == '"' && !fields.escaped[slot]) v = value.substr(1, value.size() - 2);
        else v = string_text(value, scratch);
        // With lossy set, invalid UTF-8 is replaced through utf8_lossy into this field's scratch.
        if (v && lossy && !is_valid_utf8(*v)) {
            scratch = utf8_lossy(*v);
            v = scratch;
        }
        return v;
    };
    RowView view;
    view.t = int_text(fields.values[kCreatedAt]).value_or(0);
    view.level = text(slot_of("level"), scratch[0]);
    view.process = text(slot_of("process"), scratch[1]);
    view.component = text(slot_of("component"), scratch[2]);
    view.resource = text(slot_of("resourceId"), scratch[3]);
    // The message is kept as raw JSON string text and decoded piece by piece in append_view, since
    // it may be large.
    if (const std::string_view message = fields.values[slot_of("message")]; !message.empty() && message[0] == '"') {
        view.message_text = message;
        view.lossy = lossy;
    }
    // A non-integer instance is dropped, and the label then has no "/instance".
    view.instance = int_text(fields.values[slot_of("instance")]);
    append_view(out, view, colour, utc, drain);
    return fields.length;
}

std::size_t append_row_at(std::string& out, std::string_view rest, bool lossy, bool json, bool colour, bool utc,
                          const Drain* drain = nullptr) {
    // Both paths return the length of the row's text, not of the output, so the caller can find
    // the next row.
    const std::size_t length =
        json ? append_json_row_text(out, rest, lossy, drain) : append_row_view(out, rest, lossy, colour, utc, drain);
    out.push_back('\n');
    return length;
}

}  // namespace

std::string render_row(const JsonValue& row, bool colour, bool utc) {
    RowView view;
    view.t = int_member(row, "/createdAt");
    view.level = string_view_at(row, "/level");
    view.process = string_view_at(row, "/process");
    view.component = string_view_at(row, "/component");
    view.resource = string_view_at(row, "/resourceId");
    view.message = string_view_at(row, "/message");
    view.instance = int_at(row, "/instance");
    std::string out;
    append_view(out, view, colour, utc);
    return out;
}

void append_block_rows(std::string& out, const Page& page, std::size_t block, bool json, bool colour, bool utc,
                       const std::function<void(std::string&)>& drain) {
    // The rows are read once, in the text's order (newest first), and their lines put in order
    // here; a block whose text is large is read again row by row from its end instead, each
    // row written away as it grows, so that what is held stays small beside the page.
    constexpr std::size_t kBlockCap = 1 << 20;
    const std::string_view text = page.text;
    const bool lossy = page.index.lossy;
    const std::size_t first = page.index.marks[block];
    const std::size_t last = block + 1 < page.index.blocks() ? page.index.marks[block + 1] : text.size();
    // Example: a block whose text spans more than 1 MiB is written row by row from its last row,
    // with drain after each row.
    if (last - first > kBlockCap) {
        std::vector<JsonSpan> spans;
        json_array_block(text, page.index, block, spans);
        for (std::size_t k = spans.size(); k-- > 0;) {
            append_row_at(out, text.substr(spans[k].begin, spans[k].end - spans[k].begin), lossy, json, colour, utc,
                          &drain);
            drain(out);
        }
        return;
    }
    // The last block may hold fewer than kStride rows.
    const std::size_t n = std::min(JsonArrayIndex::kStride, page.index.count - block * JsonArrayIndex::kStride);
    thread_local std::string lines;
    thread_local std::vector<std::size_t> ends;
    lines.clear();
    ends.clear();
    std::size_t at = first;
    for (std::size_t k = 0; k < n; ++k) {
        // at moves from this row's start by its text length, and json_next_element takes it on to
        // the next element.
        at = json_next_element(text, at + append_row_at(lines, text.substr(at), lossy, json, colour, utc));
        ends.push_back(lines.size());
    }
    // Lines go out in the reverse of reading order, with drain after each.
    for (std::size_t k = n; k-- > 0;) {
        const std::size_t begin = k == 0 ? 0 : ends[k - 1];
        out.append(lines, begin, ends[k] - begin);
        drain(out);
    }
    // A buffer grown past 4 MiB by a large block is released so the thread does not keep it.
    if (lines.capacity() > 4 * kBlockCap) std::string().swap(lines);
}

void render_rows(std::string& out, const Page& page, bool json, bool colour, bool utc) {
    // Blocks from last to first, each reversed, give the whole page in reverse; the empty drain
    // lets out simply grow.
    for (std::size_t k = page.index.blocks(); k-- > 0;)
        append_block_rows(out, page, k, json, colour, utc, [](std::string&) {});
}

std::expected<Page, std::string> page_of_text(std::string text) {
    auto index = index_json_array(text);
    if (!index) return std::unexpected(index.error());
    Page page;
    page.index = std::move(*index);
    // The text is kept only when the array has rows.
    if (page.index.count > 0) page.text = std::move(text);
    return page;
}

void for_each_row(const Page& page, bool backward, const std::function<bool(std::string_view row)>& row) {
    const std::string_view text = page.text;
    std::vector<JsonSpan> block;
    const std::size_t blocks = page.index.blocks();
    for (std::size_t k = 0; k < blocks; ++k) {
        // backward walks the blocks from the end and reverses each, giving the rows in reverse
        // text order.
        json_array_block(text, page.index, backward ? blocks - 1 - k : k, block);
        if (backward) std::reverse(block.begin(), block.end());
        for (const JsonSpan& span : block)
            if (!row(text.substr(span.begin, span.end - span.begin))) return;
    }
}

std::optional<std::int64_t> row_created_at(std::string_view row) {
    // A row that is not an object has no createdAt.
    if (row[0] != '{') return std::nullopt;
    std::string_view value;
    for_each_json_member(row, [&](std::string_view key, std::string_view v) {
        // The last createdAt wins; when there is none, value stays empty and int_text gives
        // nothing.
        if (key == "createdAt") value = v;
    });
    return int_text(value);
}

std::optional<std::string> row_string(std::string_view row, std::string_view key) {
    if (row[0] != '{') return std::nullopt;
    std::string_view value;
    for_each_json_member(row, [&](std::string_view k, std::string_view v) {
        // The last match wins; an absent or non-string value gives nothing.
        if (k == key) value = v;
    });
    std::string scratch;
    const auto text = string_text(value, scratch);
    if (!text) return std::nullopt;
    return std::string(*text);
}

JsonValue stderr_meta(const LogScope& scope, const LogQuery& query, const Page& page) {
    struct Visitor {
        JsonValue operator()(const scope::Resource& s) const { return {{"kind", "resource"}, {"id", s.resource}}; }
        JsonValue operator()(const scope::App& s) const { return {{"kind", "app"}, {"app", s.app}}; }
        JsonValue operator()(const scope::Project& s) const { return {{"kind", "project"}, {"project", s.project}}; }
        JsonValue operator()(const scope::Platform&) const { return {{"kind", "platform"}}; }
    };
    JsonValue out = JsonValue::object();
    out["scope"] = std::visit(Visitor{}, scope);
    out["since"] = query.since ? JsonValue(rfc3339(*query.since)) : JsonValue(nullptr);
    out["until"] = query.until ? JsonValue(rfc3339(*query.until)) : JsonValue(nullptr);
    out["rows"] = page.row_count();
    out["partial"] = page.partial();
    out["cursor"] = page.cursor ? JsonValue(*page.cursor) : JsonValue(nullptr);
    out["meta"] = page.meta ? *page.meta : JsonValue(nullptr);
    return out;
}

std::string size_text(std::uint64_t bytes) {
    char buf[64];
    // Below 1024 bytes the exact count is shown; above, one decimal in 1024-based units. Example:
    // 1536 gives "1.5 KB".
    if (bytes < 1024) return std::to_string(bytes) + " B";
    if (bytes < 1048576) std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(bytes) / 1024.0);
    else std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1048576.0);
    return buf;
}

std::optional<std::string> cost_line(const Page& page) {
    if (!page.meta) return std::nullopt;
    const Scan s = scan_of(*page.meta);
    // No line when the server reported no segments at all.
    if (s.fetched == 0 && s.listed == 0) return std::nullopt;
    std::string line = std::to_string(page.row_count()) + " rows · scanned " + std::to_string(s.fetched) + "/" +
                       std::to_string(s.listed) + " segments (" + size_text(s.bytes) + ")";
    // partial() is also true when a cursor came back.
    if (page.partial()) line += " · ⚠ truncated — pass --cursor to continue";
    return line;
}

std::optional<std::string> analytic_cost_line(const JsonText& answer) {
    // Counts are read from raw JSON text; a missing or non-numeric count is 0.
    const auto count_text = [](std::string_view value) { return parse_u64(value).value_or(0); };
    const std::string_view meta = json_text_at(answer.text, "/meta");
    // No meta member means no line.
    if (meta.empty()) return std::nullopt;
    const Scan s = {count_text(json_text_at(meta, "/segmentsFetched")), count_text(json_text_at(meta, "/segmentsListed")),
                    count_text(json_text_at(meta, "/bytesScanned"))};
    std::string line = "scanned " + std::to_string(s.fetched) + "/" + std::to_string(s.listed) + " segments (" +
                       size_text(s.bytes) + ")";
    // Only the literal text true adds the warning.
    if (json_text_at(meta, "/partial") == "true")
        line += " · ⚠ the scan budget bit — this answer covers only part of the window";
    return line;
}

std::optional<std::string> cursor_from_link(std::string_view link) {
    static constexpr std::string_view kKey = "cursor=";
    const auto at = link.find(kKey);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = link.substr(at + kKey.size());
    // If the link holds a second "cursor=", only the text before it is kept.
    if (const auto next = rest.find(kKey); next != std::string_view::npos) rest = rest.substr(0, next);
    while (!rest.empty() && (rest.back() == '>' || rest.back() == '"')) rest.remove_suffix(1);
    if (const auto end = rest.find_first_of("&>"); end != std::string_view::npos) rest = rest.substr(0, end);
    return std::string(rest);
}

}  // namespace quarn::logs
