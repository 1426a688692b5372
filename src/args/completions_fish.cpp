// The fish completion script.
#include <cstddef>
#include <string>
#include <vector>

#include "args/completions.hpp"
#include "args/completions_local.hpp"

namespace quarn::args::completions_local {
namespace {

// A single-quoted literal of fish.
std::string quote_fish(std::string_view s) {
    // Puts a backslash before each single quote and each backslash, the two characters fish treats
    // specially inside single quotes; for example, a'b becomes 'a\'b'.
    std::string out = "'";
    for (char c : s) {
        if (c == '\'' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "'";
}

}  // namespace

// Writes the fish script in three parts. A _node function holds a switch that prints one command's
// table as tab-separated lines. Small helpers filter those lines by field. A _complete function
// replays the tokens before the cursor and prints candidates. fn names every function with two
// underscores plus ident(program), and fill puts it in place of each %FN%.
std::string fish_script(const std::vector<Node>& nodes, std::string_view program) {
    const std::string fn = "__" + ident(program);
    std::string s;
    s += "# fish completion for " + std::string(program) + "\n";
    s += "# Load it with `" + std::string(program) + " cli completions fish | source`, or save it as ~/.config/fish/completions/" +
         std::string(program) + ".fish\n\n";

    // Lines "FIELD\tWORD[\tHELP]" describing one command.
    s += fill("function %FN%_node --argument-names key\n    switch $key\n", fn);
    // Each node becomes one case of the switch, matched on its quoted key, the same string
    // _complete builds by appending subcommand words with a space.
    for (const auto& n : nodes) {
        s += "        case " + quote_fish(n.key) + "\n";
        auto words = [&](std::string_view field, const std::vector<Word>& v) {
            // An empty field prints nothing, since printf with no arguments would still print its
            // format once and produce an empty entry. With arguments, printf repeats the format
            // per group, so printf 'sub\t%s\t%s\n' a ha b hb yields two sub lines.
            if (v.empty()) return;
            s += "            printf '" + std::string(field) + "\\t%s\\t%s\\n'";
            for (const auto& w : v) s += " " + quote_fish(w.text) + " " + quote_fish(w.help);
            s += "\n";
        };
        auto list = [&](std::string_view field, const std::vector<std::string>& v) {
            if (v.empty()) return;
            s += "            printf '" + std::string(field) + "\\t%s\\n'";
            for (const auto& w : v) s += " " + quote_fish(w);
            s += "\n";
        };
        words("sub", n.subs);
        words("opt", n.opts);
        list("val", n.value_opts);
        list("shv", n.shell_opts);
        // pos is printed as one whole string so that _kind can take its length and pick a letter
        // by position.
        if (!n.pos.empty()) list("pos", {n.pos});
        // The rep line only ever carries 1; _kind takes its presence as the repeat flag.
        if (n.pos_repeats) list("rep", {"1"});
    }
    // A key that matches no case prints nothing, so every helper yields an empty list for it.
    s += "    end\nend\n\n";

    // _kind uses 1-based string sub. With pos st and npos 1, it takes the second letter, t. With
    // npos 2, it takes the last letter only when the node has a rep line. _complete drops the
    // program from the tokens, skips options together with their values, and descends on
    // subcommand words. It counts positionals, then prints option values, option names, or
    // subcommands and shell names. In the final lines, complete -e clears earlier completions for
    // the program, -f disables file names and -k keeps the printed order.
    s += fill(R"(# The entries of one field: "WORD\tHELP" for sub and opt, a word for the others.
function %FN%_get --argument-names field key
    string replace -rf -- "^$field\t" '' (%FN%_node $key)
end

function %FN%_names --argument-names field key
    %FN%_get $field $key | string replace -r -- '\t.*' ''
end

# The kind of the next positional: s, t, T or nothing.
function %FN%_kind --argument-names key npos
    set -l pos (%FN%_get pos $key)
    set -l n (string length -- "$pos")
    if test $npos -lt $n
        string sub -s (math $npos + 1) -l 1 -- "$pos"
    else if test $n -gt 0; and set -l rep (%FN%_get rep $key); and test -n "$rep"
        string sub -s -1 -- "$pos"
    end
end

function %FN%_complete
    set -l tokens (commandline -opc)
    set -e tokens[1]
    set -l cur (commandline -ct)
    set -l key )" + quote_fish(program) + R"(
    set -l npos 0
    set -l pending ''
    set -l trailing 0
    set -l dashdash 0
    for w in $tokens
        test $trailing = 1; and continue
        if test -n "$pending"
            set pending ''
            string match -qr -- '^-.' "$w"; or continue
        end
        if test $dashdash = 0
            if test "$w" = --
                set dashdash 1
                continue
            end
            set -l opts (%FN%_names opt $key)
            if string match -qr -- '^--.' "$w"
                set -l name (string replace -r -- '=.*' '' "$w")
                if contains -- $name $opts
                    if not string match -q -- '*=*' "$w"; and contains -- $name (%FN%_get val $key)
                        set pending $name
                    end
                else
                    set -l kind (%FN%_kind $key $npos)
                    test "$kind" = T; and set trailing 1
                end
                continue
            end
            if string match -qr -- '^-.' "$w"
                set -l chars (string split '' -- "$w")
                if not contains -- -$chars[2] $opts
                    set -l kind (%FN%_kind $key $npos)
                    test "$kind" = T; and set trailing 1
                    continue
                end
                set -l vopts (%FN%_get val $key)
                for k in (seq 2 (count $chars))
                    if contains -- -$chars[$k] $vopts
                        test $k -eq (count $chars); and set pending -$chars[$k]
                        break
                    end
                end
                continue
            end
            if contains -- "$w" (%FN%_names sub $key)
                set key "$key $w"
                set npos 0
                continue
            end
        end
        set -l kind (%FN%_kind $key $npos)
        test "$kind" = T; and set trailing 1
        set npos (math $npos + 1)
    end

    test $trailing = 1; and return
    if test -n "$pending"; and not string match -qr -- '^-.' "$cur"
        if contains -- $pending (%FN%_get shv $key)
            printf '%s\n' )" + shell_names() + R"(
        end
        return
    end
    if test $dashdash = 0; and string match -q -- '-*' "$cur"
        if string match -qr -- '^--[^=]+=' "$cur"
            set -l name (string replace -r -- '=.*' '' "$cur")
            if contains -- $name (%FN%_get shv $key)
                printf "$name=%s\n" )" + shell_names() + R"(
            end
            return
        end
        %FN%_get opt $key
        return
    end
    test $dashdash = 0 -a $npos = 0; and %FN%_get sub $key
    set -l kind (%FN%_kind $key $npos)
    if test "$kind" = s
        printf '%s\n' )" + shell_names() + R"(
    end
end

complete -c )" + quote_fish(program) + R"( -e
complete -c )" + quote_fish(program) + R"( -f -k -a '(%FN%_complete)'
)", fn);

    return s;
}

}  // namespace quarn::args::completions_local
