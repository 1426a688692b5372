// The bash completion script.
#include <cstddef>
#include <string>
#include <vector>

#include "args/completions.hpp"
#include "args/completions_local.hpp"

namespace quarn::args::completions_local {

std::string bash_script(const std::vector<Node>& nodes, std::string_view program) {
    // The prefix for every function in the script, e.g. "_my_cli" for program "my-cli".
    const std::string fn = "_" + ident(program);
    std::string s;
    s += "# bash completion for " + std::string(program) + "\n";
    s += "# Load it with: source <(" + std::string(program) + " cli completions bash)\n\n";

    // The _node function sets subs, opts, vopts, sopts, pos and rep for the command whose key is
    // given; an unknown key clears them all.
    s += fn + "_node() {\n    case $1 in\n";
    for (const auto& n : nodes) {
        s += "        " + quote_posix(n.key) + ")\n";
        s += "            subs=" + quote_posix(join(texts(n.subs))) + "\n";
        s += "            opts=" + quote_posix(join(texts(n.opts))) + "\n";
        s += "            vopts=" + quote_posix(join(n.value_opts)) + "\n";
        s += "            sopts=" + quote_posix(join(n.shell_opts)) + "\n";
        // pos holds one kind letter per positional; rep=1 lets the last letter stand for any
        // further positional.
        s += "            pos=" + quote_posix(n.pos) + " rep=" + (n.pos_repeats ? "1" : "0") + "\n";
        s += "            ;;\n";
    }
    s += "        *)\n            subs='' opts='' vopts='' sopts='' pos='' rep=0\n            ;;\n";
    s += "    esac\n}\n\n";

    // The main function rebuilds the words before the cursor, gluing back pieces that bash split
    // at ':'. It then walks them: "--name=value" arriving as three words is skipped, and a pending
    // value option consumes the next word unless that word starts with '-'. In a short cluster,
    // the first letter must be known, and a value option is pending only as the last letter. A
    // subcommand word switches nodes and resets npos, any other word counts as a positional, and a
    // trailing positional stops the walk.
    s += fill(R"(# The kind of the next positional (s, t, T or empty) into kind.
%FN%_kind() {
    kind=''
    if (( npos < ${#pos} )); then
        kind=${pos:npos:1}
    elif (( rep && ${#pos} > 0 )); then
        kind=${pos:$(( ${#pos} - 1 )):1}
    fi
}

%FN%_has() {
    [[ " $2 " == *" $1 "* ]]
}

%FN%() {
    local cur=${COMP_WORDS[COMP_CWORD]} key=)" + quote_posix(program) + R"(
    local subs opts vopts sopts pos rep kind
    local npos=0 pending='' eqopt='' trailing=0 dashdash=0 i k w c name
    local shells=')" + shell_names() + R"('
    COMPREPLY=()
    %FN%_node "$key"
    # Bash also breaks words at ":" (COMP_WORDBREAKS): glue such pieces back together when
    # nothing separates them on the line, so that a value like http://host stays one word.
    local -a words=()
    local at=0 end=-1 start rest n
    for (( i = 0; i < COMP_CWORD; i++ )); do
        w=${COMP_WORDS[i]}
        rest=${COMP_LINE:at}
        rest=${rest%%"$w"*}
        start=$(( at + ${#rest} ))
        n=${#words[@]}
        if (( n > 0 && start == end )) && [[ $w == :* || ${words[n-1]} == *: ]]; then
            words[n-1]="${words[n-1]}$w"
        else
            words+=("$w")
        fi
        end=$(( start + ${#w} ))
        at=$end
    done
    for (( i = 1; i < ${#words[@]}; i++ )); do
        w=${words[i]}
        (( trailing )) && continue
        # With "=" in COMP_WORDBREAKS, "--name=value" arrives as three words.
        if [[ $w == '=' && ${words[i-1]} == --?* ]]; then
            pending=''
            if (( i + 1 < ${#words[@]} )); then
                i=$(( i + 1 ))
            fi
            continue
        fi
        if [[ -n $pending ]]; then
            pending=''
            [[ $w == -?* ]] || continue
        fi
        if (( !dashdash )); then
            if [[ $w == -- ]]; then
                dashdash=1
                continue
            fi
            if [[ $w == --?* ]]; then
                name=${w%%=*}
                if %FN%_has "$name" "$opts"; then
                    if [[ $w != *=* ]] && %FN%_has "$name" "$vopts"; then
                        pending=$name
                    fi
                else
                    %FN%_kind
                    [[ $kind == T ]] && trailing=1
                fi
                continue
            fi
            if [[ $w == -?* ]]; then
                if ! %FN%_has "-${w:1:1}" "$opts"; then
                    %FN%_kind
                    [[ $kind == T ]] && trailing=1
                    continue
                fi
                for (( k = 1; k < ${#w}; k++ )); do
                    c="-${w:k:1}"
                    if %FN%_has "$c" "$vopts"; then
                        (( k + 1 == ${#w} )) && pending=$c
                        break
                    fi
                done
                continue
            fi
            if %FN%_has "$w" "$subs"; then
                key="$key $w"
                %FN%_node "$key"
                npos=0
                continue
            fi
        fi
        %FN%_kind
        [[ $kind == T ]] && trailing=1
        npos=$(( npos + 1 ))
    done

    if [[ $cur == '=' && ${COMP_WORDS[COMP_CWORD-1]} == --?* ]]; then
        eqopt=${COMP_WORDS[COMP_CWORD-1]}
        cur=''
    elif (( COMP_CWORD > 2 )) && [[ ${COMP_WORDS[COMP_CWORD-1]} == '=' && ${COMP_WORDS[COMP_CWORD-2]} == --?* ]]; then
        eqopt=${COMP_WORDS[COMP_CWORD-2]}
    fi
    if [[ -n $eqopt ]]; then
        if %FN%_has "$eqopt" "$sopts"; then
            COMPREPLY=($(compgen -W "$shells" -- "$cur"))
        fi
        return 0
    fi
    (( trailing )) && return 0
    if [[ -n $pending && $cur != -?* ]]; then
        if %FN%_has "$pending" "$sopts"; then
            COMPREPLY=($(compgen -W "$shells" -- "$cur"))
        fi
        return 0
    fi
    if (( !dashdash )) && [[ $cur == -* ]]; then
        if [[ $cur == --?*=* ]]; then
            name=${cur%%=*}
            if %FN%_has "$name" "$sopts"; then
                COMPREPLY=($(compgen -P "$name=" -W "$shells" -- "${cur#*=}"))
            fi
            return 0
        fi
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
        return 0
    fi
    local words=''
    (( !dashdash && npos == 0 )) && words=$subs
    %FN%_kind
    [[ $kind == s ]] && words="$words $shells"
    COMPREPLY=($(compgen -W "$words" -- "$cur"))
    return 0
}

complete -F %FN% )", fn);
    // Finishes the template's last line, complete -F with the function name, by naming the quoted
    // program as the command it completes. Offered words are then shell names for a shell-valued
    // option, options after '-', or subcommands (before any positional) plus shell names when the
    // next positional takes one.
    s += quote_posix(program) + "\n";

    return s;
}

}  // namespace quarn::args::completions_local
