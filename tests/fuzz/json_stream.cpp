// The streaming readers against the tree parser over any bytes: the strict one accepts the
// texts the tree accepts and finds the same array elements; the lenient one accepts at least
// those, with the same elements; each element (and each element as a log row, in both output
// modes) is written byte for byte as the tree writes it wherever the tree keeps every value;
// and whatever the lenient reader accepts is written as JSON it accepts again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "json.hpp"
#include "json_stream.hpp"
#include "logs/rows.hpp"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using quarn::fuzz::check;
    const std::string_view text = quarn::fuzz::bytes(data, size);
    const auto spans = quarn::scan_json_array(text);
    const auto doc = quarn::parse_json(text);
    check(spans.has_value() == !doc.is_discarded(), "the stream and the tree accept the same texts", text);
    auto page = quarn::logs::page_of_text(std::string(text));
    if (spans) check(page.has_value(), "the lenient reader accepts what the strict one does", text);
    if (page) {
        for (const bool json : {true, false}) {
            std::string out;
            quarn::logs::render_rows(out, *page, json, true, false);
            check(quarn::is_valid_utf8(out), "rows are written as UTF-8", out);
            if (!json) continue;
            for (std::size_t at = 0; at < out.size();) {
                const std::size_t end = out.find('\n', at);
                check(quarn::index_json_array(std::string_view(out).substr(at, end - at)).has_value(),
                      "an output row is JSON", out);
                at = end + 1;
            }
        }
    }
    if (!spans) return 0;
    const bool faithful = !quarn::json_round_trip_problem(text);
    if (!doc.is_array()) {
        check(spans->empty() && page->row_count() == 0, "no elements outside an array");
        std::string out;
        if (faithful) {
            quarn::append_json_text(out, text);
            check(out == quarn::dump_json(doc), "same value text", out);
        }
        return 0;
    }
    check(spans->size() == doc.size() && page->row_count() == doc.size(), "same element count");
    if (!faithful) return 0;
    for (std::size_t i = 0; i < spans->size(); ++i) {
        std::string out;
        const auto element = text.substr((*spans)[i].begin, (*spans)[i].end - (*spans)[i].begin);
        quarn::append_json_text(out, element);
        check(out == quarn::dump_json(doc[i]), "same element text", out);
    }
    for (const bool json : {true, false}) {
        std::string tree, stream;
        for (std::size_t i = doc.size(); i-- > 0;) {
            if (json) quarn::logs::append_json_row(tree, doc[i]);
            else tree += quarn::logs::render_row(doc[i], true, false);
            tree += "\n";
        }
        quarn::logs::render_rows(stream, *page, json, true, false);
        check(tree == stream, "same rendered rows", stream);
    }
    return 0;
}
