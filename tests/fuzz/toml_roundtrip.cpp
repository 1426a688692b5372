// The app.toml writer and reader: any AppToml (built from the input's bytes) is written and
// read back to an equal AppToml.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app_toml.hpp"
#include "util/utf8.hpp"

namespace {

// Hands out pieces of the input: strings split at NUL bytes (made valid UTF-8), numbers and flags.
class Source {
public:
    // The input is only viewed, not copied, and each read consumes bytes from its front.
    Source(const std::uint8_t* data, std::size_t size) : data_(reinterpret_cast<const char*>(data), size) {}

    std::string text() {
        // With no NUL, find gives npos and min clamps it to the end, so the rest of the input
        // becomes one string.
        const std::size_t end = std::min(data_.find('\0'), data_.size());
        std::string out = quarn::utf8_lossy(data_.substr(0, end));
        // The NUL separator is consumed too. For "ab\0cd", text() returns "ab" and leaves "cd",
        // and min keeps the final piece from removing past the end.
        data_.remove_prefix(std::min(end + 1, data_.size()));
        return out;
    }
    // Only the low bit of the byte decides the flag.
    bool flag() { return byte() & 1; }
    std::int64_t integer() {
        std::uint64_t v = 0;
        // Eight bytes are read big-endian. Past the end each byte reads as 0, so 0x01 followed by
        // nothing gives 0x0100000000000000.
        for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
        std::int64_t out;
        // Copying the bits into a signed value makes negatives reachable: eight 0xFF bytes give
        // -1.
        std::memcpy(&out, &v, sizeof out);
        return out;
    }
    std::optional<std::string> maybe_text() { return flag() ? std::optional<std::string>(text()) : std::nullopt; }
    std::optional<std::vector<std::string>> maybe_list() {
        if (!flag()) return std::nullopt;
        // A list holds between 0 and 3 strings.
        std::vector<std::string> out(byte() % 4);
        for (auto& s : out) s = text();
        return out;
    }

private:
    unsigned char byte() {
        // An exhausted input yields 0 from here on, so a short input still builds a full AppToml
        // with empty strings, false flags and zero numbers.
        if (data_.empty()) return 0;
        const auto b = static_cast<unsigned char>(data_[0]);
        data_.remove_prefix(1);
        return b;
    }
    std::string_view data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Source in(data, size);
    quarn::AppToml doc;
    // The order of these reads fixes which input bytes feed which field, so reordering them
    // changes what every corpus entry means.
    doc.app = in.text();
    doc.project = in.maybe_text();
    doc.kind = in.text();
    doc.deploy.image = in.maybe_text();
    if (in.flag()) doc.http.port = in.integer();
    doc.http.checks = {in.maybe_text(), in.maybe_text(), in.maybe_text()};
    // Either three env entries or none are read. A repeated name overwrites the earlier entry, so
    // the map can end up with fewer.
    for (int n = in.flag() ? 3 : 0; n > 0; --n) {
        std::string name = in.text();
        doc.env[name] = in.text();
    }
    if (in.flag()) doc.scale.replicas = in.integer();
    doc.scale.size = in.maybe_text();
    doc.network = {in.maybe_text(), in.maybe_list()};
    doc.cron = {in.maybe_text(), in.maybe_list()};
    doc.static_.dir = in.maybe_text();
    doc.static_.spa = in.flag();
    doc.static_.not_found = in.maybe_text();
    doc.static_.immutable = in.maybe_list();

    const auto text = quarn::serialize_app_toml(doc);
    if (!text) {
        // Every string was made valid UTF-8 by Source, so any refusal to write is reported as a
        // failed property.
        std::fprintf(stderr, "property failed: valid UTF-8 is written: %s\n", text.error().c_str());
        std::abort();
    }
    const auto back = quarn::parse_app_toml(*text);
    // A document that fails to read back and one that reads back unequal both abort, printing the
    // written text and any read error.
    if (!back || !(*back == doc)) {
        std::fprintf(stderr, "property failed: read back equal\n%s\n%s\n", text->c_str(), back ? "" : back.error().c_str());
        std::abort();
    }
    return 0;
}
