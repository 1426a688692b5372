// Shell-completion scripts (bash, elvish, fish, powershell, zsh) generated from the command tree.
#pragma once

#include <string>
#include <string_view>

#include "args/spec.hpp"

namespace quarn::args {

// The whole completion script of `root` for `shell`, one of kShellNames, with the
// commands registered under `program`. Hidden commands are left out; -h/--help on
// every command and -V/--version on the root are offered as the parser adds them.
// An unknown shell gives an empty text.
std::string generate_completions(const CommandSpec& root, std::string_view program, std::string_view shell);

}  // namespace quarn::args
