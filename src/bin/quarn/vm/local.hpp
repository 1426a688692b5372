// What the vm group's own files share; included by them alone (vm/vm.cpp, vm/create.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json.hpp"
#include "util.hpp"
#include "util/text.hpp"

namespace quarn {

namespace {

constexpr std::int64_t kGiB = 1073741824;

// Text from outside, made one visible line.
std::string esc(std::string_view text) { return escape_controls(text); }

std::string text_or(const JsonValue& item, const char* pointer, std::string_view fallback) {
    return text_member(item, pointer).value_or(std::string(fallback));
}

std::string phase_of(const JsonValue& vm) { return text_or(vm, "/status/phase", "?"); }

}  // namespace

}  // namespace quarn
