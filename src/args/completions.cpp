/*
 * Builds shell completion scripts by flattening the command tree into one Node per visible
 * command, then handing that list to a per-shell writer. collect walks the tree depth-first, so a
 * parent's node always precedes its children's. Each node's key is the program name followed by
 * the command words, separated by spaces. A command's global options are carried down and merged
 * into every visible descendant's option table. The helpers in completions_local quote, join and
 * fill templates for the writers, which turn each node into their shell's own lookup form.
 */
#include "args/completions.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "args/completions_local.hpp"

namespace quarn::args {
namespace completions_local {

// Each character that is not an ASCII letter, digit or underscore becomes '_', so "my-cli" gives
// "my_cli"; an empty program name gives "_", so the result is never empty.
std::string ident(std::string_view program) {
    std::string s;
    for (char c : program) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        s.push_back(ok ? c : '_');
    }
    return s.empty() ? std::string("_") : s;
}

// The separator goes only between items, never at the ends; an empty vector gives an empty string.
std::string join(const std::vector<std::string>& v, std::string_view sep) {
    std::string s;
    for (const auto& w : v) {
        if (!s.empty()) s += sep;
        s += w;
    }
    return s;
}

std::vector<std::string> texts(const std::vector<Word>& v) {
    std::vector<std::string> out;
    for (const auto& w : v) out.push_back(w.text);
    return out;
}

std::string shell_names() {
    std::vector<std::string> v;
    for (auto s : kShellNames) v.emplace_back(s);
    return join(v);
}

// Wraps the text in single quotes and writes each single quote inside it as '\'' (close, escaped
// quote, reopen), so "it's" becomes 'it'\''s'.
std::string quote_posix(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    return out + "'";
}

// Each %FN% in the template is replaced by fn, and every other character is copied unchanged.
std::string fill(std::string_view tmpl, std::string_view fn) {
    std::string out;
    for (std::size_t i = 0; i < tmpl.size();) {
        if (tmpl.substr(i).starts_with("%FN%")) {
            out += fn;
            i += 4;
        } else {
            out.push_back(tmpl[i++]);
        }
    }
    return out;
}

}  // namespace completions_local

namespace {

using namespace completions_local;

// Descriptions are shown on one line by every shell.
std::string one_line(std::string_view s) {
    // A run of whitespace becomes one space, and only when a printable character follows it, so
    // leading and trailing whitespace is dropped and other control characters vanish: "  a\n\tb  "
    // gives "a b".
    std::string out;
    bool space = false;
    for (char c : s) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            space = !out.empty();
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) continue;
        if (space) out.push_back(' ');
        space = false;
        out.push_back(c);
    }
    return out;
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// Appends the node for cmd, then recurses into its visible subcommands; hidden commands and their
// whole subtrees are left out.
void collect(const CommandSpec& cmd, const std::string& key, const std::vector<const OptSpec*>& inherited,
             bool is_root, std::vector<Node>& out) {
    Node n;
    n.key = key;
    for (const auto& s : cmd.subcommands)
        if (!s.hidden) n.subs.push_back({s.name, one_line(s.about)});

    std::vector<const OptSpec*> table;
    for (const auto& o : cmd.options) table.push_back(&o);
    // The command's own options go first and inherited ones after, so the add lambda below lets an
    // own option keep a name that an inherited one also uses.
    table.insert(table.end(), inherited.begin(), inherited.end());

    // The parser finds the nearest declaration of a name first, so a later one is shadowed.
    std::vector<std::string> taken;
    auto add = [&](const std::string& word, const std::string& help, const OptSpec* o) {
        if (contains(taken, word)) return;
        taken.push_back(word);
        n.opts.push_back({word, help});
        // value_opts tells the script that the next word is this option's value; shell_opts marks
        // values to complete from the shell names.
        if (o && o->type != ValueType::Flag) n.value_opts.push_back(word);
        if (o && o->type == ValueType::Shell) n.shell_opts.push_back(word);
    };
    for (const OptSpec* o : table) {
        std::string help = one_line(o->help);
        if (!o->long_name.empty()) add(long_flag(*o), help, o);
        if (o->short_name) add(std::string{'-', o->short_name}, help, o);
    }
    add("--help", "Print help", nullptr);
    add("-h", "Print help", nullptr);
    if (is_root && !cmd.version.empty()) {
        add("--version", "Print version", nullptr);
        add("-V", "Print version", nullptr);
    }

    for (const auto& p : cmd.positionals) {
        // One letter per positional: T for trailing, s for a shell value, t for plain text;
        // pos_repeats ends up holding only the last positional's flag.
        n.pos.push_back(p.trailing ? 'T' : p.type == ValueType::Shell ? 's' : 't');
        n.pos_repeats = p.repeatable;
    }
    out.push_back(std::move(n));

    // Children inherit this command's global options plus everything it inherited itself.
    std::vector<const OptSpec*> below;
    for (const auto& o : cmd.options)
        if (o.global) below.push_back(&o);
    below.insert(below.end(), inherited.begin(), inherited.end());
    for (const auto& s : cmd.subcommands)
        if (!s.hidden) collect(s, key + " " + s.name, below, false, out);
}

std::vector<Node> build_nodes(const CommandSpec& root, std::string_view program) {
    std::vector<Node> nodes;
    collect(root, std::string(program), {}, true, nodes);
    return nodes;
}

}  // namespace

// The name must match one of the five shells exactly; anything else gives an empty string.
std::string generate_completions(const CommandSpec& root, std::string_view program, std::string_view shell) {
    std::vector<Node> nodes = build_nodes(root, program);
    if (shell == "bash") return bash_script(nodes, program);
    if (shell == "zsh") return zsh_script(nodes, program);
    if (shell == "fish") return fish_script(nodes, program);
    if (shell == "elvish") return elvish_script(nodes, program);
    if (shell == "powershell") return pwsh_script(nodes, program);
    return {};
}

}  // namespace quarn::args
