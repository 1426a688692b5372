// The elvish completion script.
#include <cstddef>
#include <string>
#include <vector>

#include "args/completions.hpp"
#include "args/completions_local.hpp"

namespace quarn::args::completions_local {
namespace {

// A single-quoted literal of elvish.
std::string quote_elvish(std::string_view s) {
    // Doubles each single quote, which is how elvish writes one inside a single-quoted string; no
    // other character needs escaping there. For example, it's becomes 'it''s'.
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out.push_back('\'');
        out.push_back(c);
    }
    return out + "'";
}

}  // namespace

// Emits an elvish arg-completer in two parts: a spec map from each node's key to its tables, then
// a fixed body that replays the typed words and puts candidates. The body keeps key, npos,
// pending, trailing and dashdash as it goes. The kind closure reads key and npos at each call, so
// its answer depends on where in the word loop it is called.
std::string elvish_script(const std::vector<Node>& nodes, std::string_view program) {
    std::string s;
    s += "# elvish completion for " + std::string(program) + "\n";
    s += "# Load it with `eval (" + std::string(program) +
         " cli completions elvish | slurp)`, or save it as a module and `use` it.\n\n";
    s += "use str\n\n";
    // Elvish passes every word on the line, the program first and the word under the cursor last.
    // The loop below walks $words[1..-1], which drops both ends, and cur is taken from $words[-1].
    s += "set edit:completion:arg-completer[" + quote_elvish(program) + "] = {|@words|\n";
    s += "    var spec = [\n";
    for (const auto& n : nodes) {
        // Each Word becomes a two-element list [text help], so the body reads $e[0] as the word
        // and $e[1] as its help; an empty help makes a plain candidate instead of a complex one.
        auto pairs = [](const std::vector<Word>& v) {
            std::string t = "[";
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (i) t += " ";
                t += "[" + quote_elvish(v[i].text) + " " + quote_elvish(v[i].help) + "]";
            }
            return t + "]";
        };
        auto list = [](const std::vector<std::string>& v) {
            std::string t = "[";
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (i) t += " ";
                t += quote_elvish(v[i]);
            }
            return t + "]";
        };
        // Each node is one map entry keyed by its quoted command path. The body builds the key by
        // appending a space and the subcommand word, so a node is found only if Node::key joins
        // the words with single spaces.
        s += "        &" + quote_elvish(n.key) + "=[\n";
        s += "            &subs=" + pairs(n.subs) + "\n";
        s += "            &opts=" + pairs(n.opts) + "\n";
        s += "            &vopts=" + list(n.value_opts) + "\n";
        s += "            &sopts=" + list(n.shell_opts) + "\n";
        // pos holds one kind letter per positional. As a worked case, with pos 'st' and npos 1,
        // kind puts t. With npos 2 it puts the last letter t only when rep is true, and an empty
        // string otherwise.
        s += "            &pos=" + quote_elvish(n.pos) + " &rep=" + (n.pos_repeats ? "$true" : "$false") + "\n";
        s += "        ]\n";
    }
    s += "    ]\n";
    // The shell names are spliced in as bare words of a list literal and offered without help
    // text.
    s += "    var shells = [" + shell_names() + "]\n";
    // Lookup starts at the root node, whose key is the program name alone.
    s += "    var key = " + quote_elvish(program) + "\n";
    s += R"(    var npos = (num 0)
    var pending = ''
    var trailing = $false
    var dashdash = $false
    var kind = {
        var pos = $spec[$key][pos]
        var n = (count $pos)
        if (< $npos $n) {
            put $pos[$npos]
        } elif (and $spec[$key][rep] (> $n 0)) {
            put $pos[-1]
        } else {
            put ''
        }
    }
    var names = {|field| for e $spec[$key][$field] { put $e[0] } }
    var is-option = {|w| and (str:has-prefix $w '-') (!=s $w '-') }
    var candidates = {|field|
        for e $spec[$key][$field] {
            if (==s $e[1] '') {
                put $e[0]
            } else {
                edit:complex-candidate $e[0] &display=$e[0]'  '$e[1]
            }
        }
    }

    for w $words[1..-1] {
        if $trailing {
            continue
        }
        if (!=s $pending '') {
            set pending = ''
            if (not ($is-option $w)) {
                continue
            }
        }
        if (not $dashdash) {
            if (==s $w '--') {
                set dashdash = $true
                continue
            }
            var opts = [($names opts)]
            if (str:has-prefix $w '--') {
                var name = (str:split '=' $w | take 1)
                if (has-value $opts $name) {
                    if (and (not (str:contains $w '=')) (has-value $spec[$key][vopts] $name)) {
                        set pending = $name
                    }
                } elif (==s ($kind) T) {
                    set trailing = $true
                }
                continue
            }
            if ($is-option $w) {
                var chars = [(str:split '' $w)]
                if (not (has-value $opts '-'$chars[1])) {
                    if (==s ($kind) T) {
                        set trailing = $true
                    }
                    continue
                }
                var last = (- (count $chars) 1)
                for k [(range 1 (count $chars))] {
                    var c = '-'$chars[$k]
                    if (has-value $spec[$key][vopts] $c) {
                        if (== $k $last) {
                            set pending = $c
                        }
                        break
                    }
                }
                continue
            }
            if (has-value [($names subs)] $w) {
                set key = $key' '$w
                set npos = (num 0)
                continue
            }
        }
        if (==s ($kind) T) {
            set trailing = $true
        }
        set npos = (+ $npos 1)
    }

    var cur = $words[-1]
    if $trailing {
    } elif (and (!=s $pending '') (not ($is-option $cur))) {
        if (has-value $spec[$key][sopts] $pending) {
            all $shells
        }
    } elif (and (not $dashdash) (str:has-prefix $cur '-')) {
        if (and (str:has-prefix $cur '--') (str:contains $cur '=')) {
            var name = (str:split '=' $cur | take 1)
            if (has-value $spec[$key][sopts] $name) {
                for sh $shells {
                    put $name'='$sh
                }
            }
        } else {
            $candidates opts
        }
    } else {
        if (and (not $dashdash) (== $npos 0)) {
            $candidates subs
        }
        if (==s ($kind) s) {
            all $shells
        }
    }
}
)";
    return s;
}

}  // namespace quarn::args::completions_local
