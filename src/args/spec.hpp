// The declarative command tree: commands, options and positionals as plain data.
// One table built from these types drives parsing, help, usage errors and completions.
// The help texts (about, long_about, help, heading) are views: a table's texts are constants
// that outlive it, so building one copies none of them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarn::args {

struct Matches;

// Stores what the parse gave an option or positional (under `id`) into its field of the typed
// command value at `target`. Set by the table that declares the command, which knows the type.
using Bind = void (*)(void* target, Matches& m, std::string_view id);

enum class ValueType {
    Flag,   // no value; true when given
    Text,   // any valid UTF-8 text, unchanged
    I64,    // signed 64-bit decimal
    U64,    // unsigned 64-bit decimal
    USize,  // unsigned decimal of the machine's word size
    Shell,  // one of the five shell names
};

// The accepted words of ValueType::Shell, in help order.
inline constexpr std::string_view kShellNames[] = {"bash", "elvish", "fish", "powershell", "zsh"};

struct OptSpec {
    std::string id;                   // field identifier, e.g. "no_browser"
    std::string long_name;            // without "--"; empty only for a short-only option (none exist)
    char short_name = 0;              // 0 when there is none
    ValueType type = ValueType::Flag;
    std::string value_name;           // shown as <VALUE_NAME>; empty for flags
    bool has_default = false;
    std::string default_value;        // passes through `type` like typed-in text
    bool repeatable = false;
    bool required = false;
    bool global = false;              // accepted on every command below the declaring one
    std::string_view heading;         // empty: the default "Options" heading
    std::string_view help;
    std::vector<std::string> conflicts;  // ids of options of the same command
    Bind bind = nullptr;
};

struct PosSpec {
    std::string id;
    std::string value_name;
    ValueType type = ValueType::Text;
    bool required = false;
    bool repeatable = false;  // one or more values
    bool trailing = false;    // takes every later argument unchanged (app run)
    std::string_view help;
    Bind bind = nullptr;
};

struct CommandSpec {
    std::string name;
    std::string_view about;
    std::string_view long_about;  // shown by --help only, in place of `about`
    std::string version;        // root only: enables -V/--version
    bool hidden = false;
    bool subcommand_required = false;
    std::vector<OptSpec> options;
    std::vector<PosSpec> positionals;
    std::vector<CommandSpec> subcommands;
    const void* bound_type = nullptr;  // identifies the type the options bind into; opaque here

    const CommandSpec* find_sub(std::string_view word) const {
        for (const auto& s : subcommands)
            if (s.name == word) return &s;
        return nullptr;
    }
};

// The long name of an option as typed, with its dashes: "--no-browser".
inline std::string long_flag(const OptSpec& o) { return "--" + o.long_name; }

}  // namespace quarn::args
