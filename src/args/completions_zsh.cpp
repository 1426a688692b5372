// The zsh completion script.
#include <cstddef>
#include <string>
#include <vector>

#include "args/completions.hpp"
#include "args/completions_local.hpp"

namespace quarn::args::completions_local {
namespace {

// Forms one _describe item as name:help. Colons and backslashes in the name are escaped because
// _describe splits at the first unescaped colon; with an empty help, only the escaped name
// remains.
std::string zsh_item(const Word& w) {
    std::string name;
    for (char c : w.text) {
        if (c == ':' || c == '\\') name.push_back('\\');
        name.push_back(c);
    }
    return quote_posix(w.help.empty() ? name : name + ":" + w.help);
}

// Joins already-quoted items into a zsh array literal, one item per line; no items gives (), which
// empties the array.
std::string zsh_array(const std::vector<std::string>& items) {
    std::string s = "(";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) s += "\n                ";
        s += items[i];
    }
    return s + ")";
}

}  // namespace

// Writes a zsh completion function named _ plus ident(program). Its _node helper assigns one
// command's tables to the _q_ arrays. Those arrays are declared local in the main function, and
// zsh's dynamic scoping lets _node set them, so _node must run only after those declarations. The
// main function replays words 2 through CURRENT-1, unquoted with (Q), and then calls _describe for
// options, commands or shells.
std::string zsh_script(const std::vector<Node>& nodes, std::string_view program) {
    const std::string fn = "_" + ident(program);
    std::string s;
    s += "#compdef " + std::string(program) + "\n";
    s += "# zsh completion for " + std::string(program) + "\n";
    s += "# Install it as " + fn + " in a directory of $fpath, or source it after compinit.\n\n";

    // Each node becomes a case pattern on its quoted key, the string the main function builds by
    // appending subcommand words with a space.
    s += fn + "_node() {\n    case $1 in\n";
    for (const auto& n : nodes) {
        std::vector<std::string> subs, opts, vopts, sopts;
        for (const auto& w : n.subs) subs.push_back(zsh_item(w));
        for (const auto& w : n.opts) opts.push_back(zsh_item(w));
        for (const auto& w : n.value_opts) vopts.push_back(quote_posix(w));
        for (const auto& w : n.shell_opts) sopts.push_back(quote_posix(w));
        s += "        (" + quote_posix(n.key) + ")\n";
        s += "            _q_subs=" + zsh_array(subs) + "\n";
        s += "            _q_opts=" + zsh_array(opts) + "\n";
        s += "            _q_vopts=" + zsh_array(vopts) + "\n";
        s += "            _q_sopts=" + zsh_array(sopts) + "\n";
        // _q_pos is a string of kind letters. _kind indexes it 1-based with _q_npos + 1, so pos st
        // with npos 1 gives t, and npos 2 gives t only when _q_rep is 1.
        s += "            _q_pos=" + quote_posix(n.pos) + " _q_rep=" + (n.pos_repeats ? "1" : "0") + "\n";
        s += "            ;;\n";
    }
    // A key that matches no node clears every table, so a word leading nowhere leaves nothing to
    // offer instead of keeping the previous node's tables.
    s += "        (*)\n            _q_subs=()\n            _q_opts=()\n            _q_vopts=()\n            _q_sopts=()\n            _q_pos='' _q_rep=0\n            ;;\n";
    s += "    esac\n}\n\n";

    // The template ends in the middle of the compdef line, and the quoted program name and fi are
    // appended after fill.
    s += fill(R"(# The kind of the next positional (s, t, T or empty) into _q_kind.
%FN%_kind() {
    _q_kind=''
    if (( _q_npos < ${#_q_pos} )); then
        _q_kind=${_q_pos[_q_npos + 1]}
    elif (( _q_rep && ${#_q_pos} > 0 )); then
        _q_kind=${_q_pos[-1]}
    fi
}

%FN%() {
    local _q_key=)" + quote_posix(program) + R"( _q_pending='' _q_kind='' _q_pos='' _q_w _q_c _q_name
    local _q_cur=${(Q)words[CURRENT]}
    local -a _q_subs _q_opts _q_vopts _q_sopts _q_names _q_shells
    _q_shells=()" + shell_names() + R"()
    integer _q_rep=0 _q_npos=0 _q_trailing=0 _q_dashdash=0 _q_i _q_k
    %FN%_node $_q_key
    for (( _q_i = 2; _q_i < CURRENT; _q_i++ )); do
        _q_w=${(Q)words[_q_i]}
        (( _q_trailing )) && continue
        if [[ -n $_q_pending ]]; then
            _q_pending=''
            [[ $_q_w == -?* ]] || continue
        fi
        if (( ! _q_dashdash )); then
            if [[ $_q_w == -- ]]; then
                _q_dashdash=1
                continue
            fi
            _q_names=(${_q_opts%%:*})
            if [[ $_q_w == --?* ]]; then
                _q_name=${_q_w%%=*}
                if (( ${_q_names[(Ie)$_q_name]} )); then
                    if [[ $_q_w != *=* ]] && (( ${_q_vopts[(Ie)$_q_name]} )); then
                        _q_pending=$_q_name
                    fi
                else
                    %FN%_kind
                    [[ $_q_kind == T ]] && _q_trailing=1
                fi
                continue
            fi
            if [[ $_q_w == -?* ]]; then
                _q_c=-${_q_w[2]}
                if (( ! ${_q_names[(Ie)$_q_c]} )); then
                    %FN%_kind
                    [[ $_q_kind == T ]] && _q_trailing=1
                    continue
                fi
                for (( _q_k = 2; _q_k <= ${#_q_w}; _q_k++ )); do
                    _q_c=-${_q_w[_q_k]}
                    if (( ${_q_vopts[(Ie)$_q_c]} )); then
                        (( _q_k == ${#_q_w} )) && _q_pending=$_q_c
                        break
                    fi
                done
                continue
            fi
            _q_names=(${_q_subs%%:*})
            if (( ${_q_names[(Ie)$_q_w]} )); then
                _q_key="$_q_key $_q_w"
                %FN%_node $_q_key
                _q_npos=0
                continue
            fi
        fi
        %FN%_kind
        [[ $_q_kind == T ]] && _q_trailing=1
        _q_npos=$(( _q_npos + 1 ))
    done

    (( _q_trailing )) && return 1
    if [[ -n $_q_pending && $_q_cur != -?* ]]; then
        if (( ${_q_sopts[(Ie)$_q_pending]} )); then
            _describe -t shells 'shell' _q_shells
            return
        fi
        return 1
    fi
    if (( ! _q_dashdash )) && [[ $_q_cur == -* ]]; then
        if [[ $_q_cur == --?*=* ]]; then
            _q_name=${_q_cur%%=*}
            if (( ${_q_sopts[(Ie)$_q_name]} )); then
                compset -P '*='
                _describe -t shells 'shell' _q_shells
                return
            fi
            return 1
        fi
        _describe -t options 'option' _q_opts
        return
    fi
    local _q_ret=1
    if (( ! _q_dashdash && _q_npos == 0 && ${#_q_subs} )); then
        _describe -t commands 'command' _q_subs && _q_ret=0
    fi
    %FN%_kind
    if [[ $_q_kind == s ]]; then
        _describe -t shells 'shell' _q_shells && _q_ret=0
    fi
    return $_q_ret
}

# Autoloaded from $fpath, this file is the body of %FN% and completes at once;
# sourced, it registers the function.
if [[ ${funcstack[1]-} == %FN% ]]; then
    %FN% "$@"
else
    compdef %FN% )", fn);
    // The program name is quoted but kept out of fill, so a %FN% inside it is never replaced.
    s += quote_posix(program) + "\nfi\n";

    return s;
}

}  // namespace quarn::args::completions_local
