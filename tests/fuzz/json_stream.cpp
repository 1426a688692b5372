// The streaming reader against the tree parser over any bytes: both accept the same texts,
// find the same array elements, and write each element (and each element as a log row, in
// both output modes) byte for byte as the tree does.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "json.hpp"
#include "logs/rows.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using quarn::fuzz::check;
    const std::string_view text = quarn::fuzz::bytes(data, size);
    const auto spans = quarn::scan_json_array(text);
    const auto doc = quarn::parse_json(text);
    check(spans.has_value() == !doc.is_discarded(), "the stream and the tree accept the same texts", text);
    if (!spans) return 0;
    if (!doc.is_array()) {
        check(spans->empty(), "no elements outside an array");
        std::string out;
        if (quarn::append_json_text(out, text)) check(out == quarn::dump_json(doc), "same value text", out);
        return 0;
    }
    check(spans->size() == doc.size(), "same element count");
    quarn::logs::Page tree, stream;
    tree.rows = doc.get<std::vector<nlohmann::json>>();
    stream.text = std::string(text);
    stream.text_rows = *spans;
    for (std::size_t i = 0; i < spans->size(); ++i) {
        std::string out;
        const auto element = text.substr((*spans)[i].begin, (*spans)[i].end - (*spans)[i].begin);
        if (quarn::append_json_text(out, element)) check(out == quarn::dump_json(doc[i]), "same element text", out);
    }
    for (const bool json : {true, false}) {
        std::string a, b;
        quarn::logs::render_rows(a, tree, json, true, false);
        quarn::logs::render_rows(b, stream, json, true, false);
        check(a == b, "same rendered rows", b);
    }
    return 0;
}
