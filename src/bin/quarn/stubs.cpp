// Groups whose verbs are not available yet answer with a plain failure, each verb by name.
#include "handlers.hpp"

namespace quarn {

CliError not_built(const OutputContext& ctx) {
    std::string words = ctx.command;
    for (auto& c : words)
        if (c == '.') c = ' ';
    return CliError{"`quarn " + words + "` is not available in this build yet", ErrorKind::Failure};
}

}  // namespace quarn
