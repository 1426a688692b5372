// The login listener's request: when a request counts as complete, its target, and the
// callback's query values.
#include <cstddef>
#include <cstdint>
#include <string>

#include "auth/auth.hpp"
#include "fuzz_check.hpp"
#include "net/listener.hpp"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quarn;
    const std::string_view input = fuzz::bytes(data, size);
    // Only a request that request_complete accepts on the raw bytes is checked further. The
    // property below also requires that any request not yet complete becomes complete once a blank
    // line "\r\n\r\n" is appended.
    const bool complete = net::request_complete(input);
    fuzz::check(complete || net::request_complete(std::string(input) + "\r\n\r\n"),
                "a header block's end completes a request");
    if (!complete) return 0;

    // The target is taken from the lossy UTF-8 form of the input, so the checks below compare
    // against that text, not the raw bytes.
    const std::string request = utf8_lossy(input);
    const std::string target = request_target(request);
    // With no '\n', find returns npos and the whole request counts as its first line.
    const std::string_view first_line = std::string_view(request).substr(0, request.find('\n'));
    fuzz::check(first_line.find(target) != std::string_view::npos, "the target is on the first line", target);
    fuzz::check(target.find_first_of(" \t\r\n\f\v") == std::string::npos, "the target is one word", target);

    const auto q = target.find('?');
    // With no '?', an empty query is parsed, so the loop below requires every value to stay empty.
    const CallbackValues values =
        parse_callback_query(q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1));
    for (const auto* v : {&values.token, &values.refresh, &values.account, &values.error}) {
        if (v->has_value()) fuzz::check(q != std::string::npos, "a value comes from the query");
    }
    (void)callback_message(values);
    return 0;
}
