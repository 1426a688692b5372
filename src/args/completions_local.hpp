// What the completion scripts of every shell share: the table of one command each script
// carries, and the quoting and naming helpers; one file per shell writes its script.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarn::args::completions_local {

// Every script walks the typed words with the same rules as the parser: options of the
// current command (its own, then the globals of the commands above, nearest first) are
// skipped with their values, a subcommand word descends, anything else fills the next
// positional. The tables below are what each script carries for one command.

struct Word {
    std::string text;
    std::string help;
};

struct Node {
    std::string key;                      // the command words from the root, e.g. "quarn app logs"
    std::vector<Word> subs;               // visible subcommands and their about texts
    std::vector<Word> opts;               // option words, long and short, and their help
    std::vector<std::string> value_opts;  // option words that take a value
    std::vector<std::string> shell_opts;  // option words whose value is a shell name
    std::string pos;                      // a letter per positional: s shell name, t text, T trailing
    bool pos_repeats = false;             // the last positional takes one or more values
};

// A name usable in function and variable names of every shell.
std::string ident(std::string_view program);
std::string join(const std::vector<std::string>& v, std::string_view sep = " ");
std::vector<std::string> texts(const std::vector<Word>& v);
// The shells a script offers, space-separated.
std::string shell_names();
// A single-quoted literal of the POSIX shells.
std::string quote_posix(std::string_view s);
// The templates name their functions %FN%, after the program.
std::string fill(std::string_view tmpl, std::string_view fn);

std::string bash_script(const std::vector<Node>& nodes, std::string_view program);
std::string zsh_script(const std::vector<Node>& nodes, std::string_view program);
std::string fish_script(const std::vector<Node>& nodes, std::string_view program);
std::string elvish_script(const std::vector<Node>& nodes, std::string_view program);
std::string pwsh_script(const std::vector<Node>& nodes, std::string_view program);

}  // namespace quarn::args::completions_local
