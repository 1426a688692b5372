// The version document's text and a checksum's first word: the semver reading, the address
// rule and the quoted literal of the failure message.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "helpers.hpp"
#include "upgrade.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quarn;
    const std::string_view input = fuzz::bytes(data, size);
    // A parsed triple printed as plain "major.minor.patch" must parse back to the same triple. For
    // {1, 2, 3} the text is "1.2.3".
    const auto triple = upgrade::parse_semver(input);
    if (triple) {
        const std::string again = std::to_string(triple->major) + "." + std::to_string(triple->minor) + "." +
                                  std::to_string(triple->patch);
        fuzz::check(upgrade::parse_semver(again) == triple, "a triple reads back", again);
    }
    // An accepted version can never be ".", contain '/' or contain "..", so it always stays a
    // single path segment.
    if (upgrade::valid_version_text(input)) {
        fuzz::check(input != "." && input.find('/') == std::string_view::npos &&
                        input.find("..") == std::string_view::npos,
                    "a valid version is one segment of its own", input);
    }
    const std::string quoted = upgrade::quoted_literal(input);
    fuzz::check(is_valid_utf8(quoted), "the quoted literal is UTF-8", quoted);
    // This check aborts before the loop on any literal shorter than two bytes, so substr(1, size -
    // 2) below always gets a valid range.
    fuzz::check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', "the literal is quoted", quoted);
    for (const char c : quoted.substr(1, quoted.size() - 2)) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes 0x80 and above pass, since the UTF-8 check already covers them. Only the C0
        // controls and DEL are rejected between the quotes.
        fuzz::check(u >= 0x20 && u != 0x7F, "no control byte in the literal", quoted);
    }
    return 0;
}
