// The global options a handler needs, taken from the parse once by the entry (main.cpp).
// Handlers get these, never the parse result, so the way to the platform (api.*, context.*)
// does not depend on the command types; the output mode travels beside them in the
// OutputContext (out.hpp) that the entry builds at the same time.
#pragma once

#include <optional>
#include <string>

namespace quarn {

struct Globals {
    std::optional<std::string> api;      // --api: the platform's base instead of the saved one
    std::optional<std::string> project;  // --project
    std::optional<std::string> app;      // -a/--app
};

}  // namespace quarn
