// The completion scripts' tables: which words each command offers, in every shell's script.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "args/completions.hpp"

namespace quarn::args {
namespace {

OptSpec option(std::string name, ValueType type = ValueType::Flag, bool global = false, char short_name = 0) {
    OptSpec o;
    o.id = name;
    o.long_name = name;
    o.type = type;
    o.global = global;
    o.short_name = short_name;
    o.value_name = type == ValueType::Flag ? "" : "V";
    o.help = "Some help, it's `quoted`: $HOME";
    return o;
}

CommandSpec command(std::string name, std::vector<OptSpec> options = {}, std::vector<CommandSpec> subs = {}) {
    CommandSpec c;
    c.name = std::move(name);
    c.about = "About text \u2014 with \u2018quotes\u2019";
    c.options = std::move(options);
    c.subcommands = std::move(subs);
    return c;
}

// prog [--json] [--api V]
//   grp [--local] [--level V, -L, global]
//     leaf
//     nested
//       deep [--own]
//   cli
//     completions <SHELL>
//   secret-cmd (hidden)
CommandSpec tree() {
    CommandSpec deep = command("deep", {option("own")});
    CommandSpec grp = command("grp", {option("local"), option("level", ValueType::Text, true, 'L')},
                              {command("leaf"), command("nested", {}, {deep})});
    CommandSpec completions = command("completions");
    completions.positionals.push_back({"shell", "SHELL", ValueType::Shell, true, false, false, ""});
    CommandSpec secret = command("secret-cmd");
    secret.hidden = true;
    CommandSpec root = command("prog", {option("json", ValueType::Flag, true), option("api", ValueType::Text, true)},
                               {grp, command("cli", {}, {completions}), secret});
    root.version = "1.0.0";
    return root;
}

// The parts of a script that describe one command: every script names a command by its
// quoted words, and the next quoted "'prog…" starts another command or the walker code.
std::string section(std::string_view script, std::string_view key) {
    std::string quoted = "'" + std::string(key) + "'";
    std::string out;
    for (auto at = script.find(quoted); at != std::string_view::npos; at = script.find(quoted, at + 1)) {
        auto end = script.find("'prog", at + quoted.size());
        out += script.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    }
    return out;
}

bool has_word(std::string_view text, std::string_view word) {
    auto part_of_word = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    };
    for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        bool before = at > 0 && part_of_word(text[at - 1]);
        bool after = at + word.size() < text.size() && part_of_word(text[at + word.size()]);
        if (!before && !after) return true;
    }
    return false;
}

struct Offer {
    const char* key;
    std::vector<const char*> present;
    std::vector<const char*> absent;
};

TEST(Completions, EveryShellOffersTheTreesWords) {
    const Offer offers[] = {
        {"prog", {"grp", "cli", "--json", "--api", "--help", "-h", "--version", "-V"}, {"leaf", "--level"}},
        // own options, own global, the root's globals; no version below the root
        {"prog grp", {"leaf", "nested", "--local", "--level", "-L", "--json", "--api", "--help", "-h"},
         {"--version", "-V", "deep"}},
        {"prog grp nested", {"deep", "--level", "-L", "--json"}, {"--local", "leaf"}},
        // globals reach two levels down; an ancestor's plain option does not
        {"prog grp nested deep", {"--own", "--level", "-L", "--json", "--api", "--help", "-h"},
         {"--local", "--version", "-V"}},
        {"prog cli completions", {"--json", "--help"}, {"--level"}},
    };
    const CommandSpec root = tree();
    for (auto shell : kShellNames) {
        const std::string script = generate_completions(root, "prog", shell);
        ASSERT_FALSE(script.empty()) << shell;
        EXPECT_EQ(script.find("secret-cmd"), std::string::npos) << shell;
        EXPECT_EQ(script.find("quarn"), std::string::npos) << shell << ": the program name is a parameter";
        for (const auto& o : offers) {
            const std::string part = section(script, o.key);
            ASSERT_FALSE(part.empty()) << shell << ": no entry for " << o.key;
            for (const char* w : o.present) EXPECT_TRUE(has_word(part, w)) << shell << " " << o.key << ": " << w;
            for (const char* w : o.absent) EXPECT_FALSE(has_word(part, w)) << shell << " " << o.key << ": " << w;
        }
    }
}

TEST(Completions, ScriptRegistersTheProgram) {
    const CommandSpec root = tree();
    const std::pair<std::string_view, std::string_view> registrations[] = {
        {"bash", "complete -F _prog 'prog'\n"},
        {"zsh", "#compdef prog\n"},
        {"fish", "complete -c 'prog' -f"},
        {"elvish", "set edit:completion:arg-completer['prog'] = "},
        {"powershell", "Register-ArgumentCompleter -Native -CommandName 'prog' "},
    };
    for (auto [shell, text] : registrations)
        EXPECT_NE(generate_completions(root, "prog", shell).find(text), std::string::npos) << shell;
    EXPECT_EQ(generate_completions(root, "prog", "Bash"), "");
}

TEST(Completions, PowerShellScriptIsAscii) {
    const std::string script = generate_completions(tree(), "prog", "powershell");
    for (char c : script) ASSERT_LT(static_cast<unsigned char>(c), 0x80);
    EXPECT_NE(script.find("('About text ' + [char]0x2014 + ' with ' + [char]0x2018 + 'quotes' + [char]0x2019)"),
              std::string::npos);
}

TEST(Completions, PowerShellReplacesIllFormedTextOncePerMaximalSubpart) {
    const std::string r = "[char]0xFFFD";
    const std::pair<std::string, std::string> cases[] = {
        {"x\xe2\x80y", "('x' + " + r + " + 'y')"},  // a cut "—": one sequence, one replacement
        {"x\xc0\xa7y", "('x' + " + r + " + " + r + " + 'y')"},  // an overlong "'" is no quote
        {"x\xed\xa0\x80y", "('x' + " + r + " + " + r + " + " + r + " + 'y')"},  // a surrogate
        {"x\xf4\x90\x80\x80y", "('x' + " + r + " + " + r + " + " + r + " + " + r + " + 'y')"},  // > U+10FFFF
        {"x\xf7\xbf\xbf\xbfy", "('x' + " + r + " + " + r + " + " + r + " + " + r + " + 'y')"},
        {"x\xf0\x9f\x98\x80y", "('x' + [char]::ConvertFromUtf32(0x01F600) + 'y')"},
    };
    for (const auto& [about, want] : cases) {
        CommandSpec root = tree();
        root.subcommands[0].about = about;
        const std::string script = generate_completions(root, "prog", "powershell");
        EXPECT_NE(script.find(want), std::string::npos) << testing::PrintToString(about) << " wants " << want;
    }
}

}  // namespace
}  // namespace quarn::args
