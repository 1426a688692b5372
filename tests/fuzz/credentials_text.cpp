// The saved login's file: whatever reads as credentials is written and read back unchanged.
#include <cstddef>
#include <cstdint>

#include "credentials.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quarn;
    const auto creds = credentials_from_text(fuzz::bytes(data, size));
    // Inputs that do not read as credentials are skipped.
    if (!creds) return 0;
    const std::string text = credentials_to_text(*creds);
    const auto back = credentials_from_text(text);
    fuzz::check(back.has_value(), "written credentials read back", text);
    // All four fields must come back equal after one write and read.
    fuzz::check(back->api_base == creds->api_base && back->account == creds->account &&
                    back->session_token == creds->session_token && back->refresh_token == creds->refresh_token,
                "written credentials read back to the same values", text);
    // A second write must give the same bytes as the first, so writing settles the text in one
    // step.
    fuzz::check(credentials_to_text(*back) == text, "credentials text is a fixed point", text);
    return 0;
}
