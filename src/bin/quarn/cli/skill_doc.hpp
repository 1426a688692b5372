// The agent-skill document compiled into the executable, printed or installed by `cli skill`.
#pragma once

#include <string_view>

namespace quarn {

// The whole document as shipped: Markdown with a YAML front matter, UTF-8,
// ending in exactly one line end.
std::string_view skill_document();

}  // namespace quarn
