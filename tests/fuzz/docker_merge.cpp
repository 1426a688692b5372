// `auth docker` on an existing ~/.docker/config.json: the merge adds our credHelpers entry
// and changes nothing else, member for member.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "auth/auth.hpp"
#include "fuzz_check.hpp"
#include "json.hpp"

namespace {

// Whether some object in `text` names one member twice (the reader keeps only one of them).
bool has_duplicate_member(std::string_view text) {
    // One key set per open object, innermost last; arrays push nothing, so each key goes into the
    // set of its own object.
    std::vector<std::set<std::string>> seen;
    bool dup = false;
    quarn::JsonValue::parser_callback_t cb = [&](int, quarn::JsonValue::parse_event_t event, quarn::JsonValue& parsed) {
        using E = quarn::JsonValue::parse_event_t;
        if (event == E::object_start) seen.emplace_back();
        if (event == E::object_end && !seen.empty()) seen.pop_back();
        // A key that is already in the innermost set is a duplicate.
        if (event == E::key && !seen.empty() && !seen.back().insert(parsed.get<std::string>()).second) dup = true;
        return true;
    };
    (void)quarn::JsonValue::parse(text.begin(), text.end(), cb, false);
    return dup;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quarn;
    const std::string_view input = fuzz::bytes(data, size);
    const auto merged = merged_docker_config(input, std::string(kRegistryHost));
    if (!merged) return 0;  // refused: the file is left alone
    const JsonValue before = parse_json(input);
    // A merge that succeeded implies that the old text was a JSON object.
    fuzz::check(before.is_object(), "only an object is merged", input);

    const std::string registry = kRegistryHost;
    const std::string& text = *merged;
    const JsonValue after = parse_json(text);
    fuzz::check(!after.is_discarded() && after.is_object(), "the merged file is a JSON object", text);
    // The reader keeps one of two same-named members, so the member comparison below could miss a
    // dropped one. A merge that got this far must therefore have had input without duplicates.
    fuzz::check(!has_duplicate_member(input), "no member of the old file is dropped", input);

    // With credHelpers removed from both copies, every remaining member must be identical.
    JsonValue rest_before = before, rest_after = after;
    rest_before.erase("credHelpers");
    rest_after.erase("credHelpers");
    fuzz::check(rest_before == rest_after, "nothing but credHelpers changes", text);

    const auto helpers = after.find("credHelpers");
    // value() returns null for a missing key, so an absent registry entry, or one that is not
    // "quarn", fails.
    fuzz::check(helpers != after.end() && helpers->is_object() && helpers->value(registry, JsonValue()) == "quarn",
                "credHelpers names quarn for the registry", text);
    const auto old = before.find("credHelpers");
    if (old != before.end() && old->is_object()) {
        JsonValue kept_before = *old, kept_after = *helpers;
        // Only the registry entry may differ, so it is removed from both before comparing.
        kept_before.erase(registry);
        kept_after.erase(registry);
        fuzz::check(kept_before == kept_after, "the other credHelpers entries stay", text);
    }
    return 0;
}
