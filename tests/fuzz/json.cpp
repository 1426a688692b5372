// The JSON reader, its round-trip check and the writer over any bytes: none may crash,
// and whatever the reader accepts, the writer writes as JSON it reads back; the answer reader
// accepts all of that too and reads it alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)quarn::json_round_trip_problem(text);
    (void)quarn::parse_json_explained(text);
    const auto answer = quarn::parse_json_answer(text);
    const auto doc = quarn::parse_json(text);
    if (doc.is_discarded()) return 0;
    if (quarn::parse_json(quarn::dump_json(doc)).is_discarded()) std::abort();
    if (!answer || *answer != doc) std::abort();
    return 0;
}
