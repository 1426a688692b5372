#include "args/completions.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "util/utf8.hpp"

namespace quarn::args {
namespace {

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

// Descriptions are shown on one line by every shell.
std::string one_line(std::string_view s) {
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

void collect(const CommandSpec& cmd, const std::string& key, const std::vector<const OptSpec*>& inherited,
             bool is_root, std::vector<Node>& out) {
    Node n;
    n.key = key;
    for (const auto& s : cmd.subcommands)
        if (!s.hidden) n.subs.push_back({s.name, one_line(s.about)});

    std::vector<const OptSpec*> table;
    for (const auto& o : cmd.options) table.push_back(&o);
    table.insert(table.end(), inherited.begin(), inherited.end());

    // The parser finds the nearest declaration of a name first, so a later one is shadowed.
    std::vector<std::string> taken;
    auto add = [&](const std::string& word, const std::string& help, const OptSpec* o) {
        if (contains(taken, word)) return;
        taken.push_back(word);
        n.opts.push_back({word, help});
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
        n.pos.push_back(p.trailing ? 'T' : p.type == ValueType::Shell ? 's' : 't');
        n.pos_repeats = p.repeatable;
    }
    out.push_back(std::move(n));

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

// A name usable in function and variable names of every shell.
std::string ident(std::string_view program) {
    std::string s;
    for (char c : program) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        s.push_back(ok ? c : '_');
    }
    return s.empty() ? std::string("_") : s;
}

std::string join(const std::vector<std::string>& v, std::string_view sep = " ") {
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

// Single-quoted literals of each language.
std::string quote_posix(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    return out + "'";
}

std::string quote_fish(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "'";
}

std::string quote_elvish(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out.push_back('\'');
        out.push_back(c);
    }
    return out + "'";
}

// The code points of UTF-8 text; each maximal ill-formed subpart stands for U+FFFD.
std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    while (!s.empty()) {
        const auto c = decode_utf8(s);
        out.push_back(c.cp.value_or(U'\uFFFD'));
        s.remove_prefix(c.len);
    }
    return out;
}

// A PowerShell string expression in ASCII only: Windows PowerShell reads a script in the
// console's code page, where the bytes of some UTF-8 characters are quote marks.
std::string quote_pwsh(std::string_view s) {
    std::vector<std::string> parts;
    std::string lit;
    bool open = false;
    auto close = [&] {
        if (open) parts.push_back("'" + lit + "'");
        lit.clear();
        open = false;
    };
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char32_t cp : code_points(s)) {
        if (cp < 0x80) {
            open = true;
            if (cp == U'\'') lit += "''";
            else lit.push_back(static_cast<char>(cp));
            continue;
        }
        close();
        std::string hex;
        for (int shift = cp > 0xFFFF ? 20 : 12; shift >= 0; shift -= 4) hex.push_back(kHex[(cp >> shift) & 0xF]);
        parts.push_back(cp > 0xFFFF ? "[char]::ConvertFromUtf32(0x" + hex + ")" : "[char]0x" + hex);
    }
    close();
    if (parts.empty()) return "''";
    if (parts.size() == 1 && parts[0].front() == '\'') return parts[0];
    // a leading string literal makes "+" concatenate rather than add char codes
    std::string out = parts[0].front() == '\'' ? "(" : "(''";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i || parts[0].front() != '\'') out += " + ";
        out += parts[i];
    }
    return out + ")";
}

// The templates name their functions %FN%, after the program.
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

// ---- bash ----

std::string bash_script(const std::vector<Node>& nodes, std::string_view program) {
    const std::string fn = "_" + ident(program);
    std::string s;
    s += "# bash completion for " + std::string(program) + "\n";
    s += "# Load it with: source <(" + std::string(program) + " cli completions bash)\n\n";

    s += fn + "_node() {\n    case $1 in\n";
    for (const auto& n : nodes) {
        s += "        " + quote_posix(n.key) + ")\n";
        s += "            subs=" + quote_posix(join(texts(n.subs))) + "\n";
        s += "            opts=" + quote_posix(join(texts(n.opts))) + "\n";
        s += "            vopts=" + quote_posix(join(n.value_opts)) + "\n";
        s += "            sopts=" + quote_posix(join(n.shell_opts)) + "\n";
        s += "            pos=" + quote_posix(n.pos) + " rep=" + (n.pos_repeats ? "1" : "0") + "\n";
        s += "            ;;\n";
    }
    s += "        *)\n            subs='' opts='' vopts='' sopts='' pos='' rep=0\n            ;;\n";
    s += "    esac\n}\n\n";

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
    s += quote_posix(program) + "\n";

    return s;
}

// ---- zsh ----

std::string zsh_item(const Word& w) {
    std::string name;
    for (char c : w.text) {
        if (c == ':' || c == '\\') name.push_back('\\');
        name.push_back(c);
    }
    return quote_posix(w.help.empty() ? name : name + ":" + w.help);
}

std::string zsh_array(const std::vector<std::string>& items) {
    std::string s = "(";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) s += "\n                ";
        s += items[i];
    }
    return s + ")";
}

std::string zsh_script(const std::vector<Node>& nodes, std::string_view program) {
    const std::string fn = "_" + ident(program);
    std::string s;
    s += "#compdef " + std::string(program) + "\n";
    s += "# zsh completion for " + std::string(program) + "\n";
    s += "# Install it as " + fn + " in a directory of $fpath, or source it after compinit.\n\n";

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
        s += "            _q_pos=" + quote_posix(n.pos) + " _q_rep=" + (n.pos_repeats ? "1" : "0") + "\n";
        s += "            ;;\n";
    }
    s += "        (*)\n            _q_subs=()\n            _q_opts=()\n            _q_vopts=()\n            _q_sopts=()\n            _q_pos='' _q_rep=0\n            ;;\n";
    s += "    esac\n}\n\n";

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
    s += quote_posix(program) + "\nfi\n";

    return s;
}

// ---- fish ----

std::string fish_script(const std::vector<Node>& nodes, std::string_view program) {
    const std::string fn = "__" + ident(program);
    std::string s;
    s += "# fish completion for " + std::string(program) + "\n";
    s += "# Load it with `" + std::string(program) + " cli completions fish | source`, or save it as ~/.config/fish/completions/" +
         std::string(program) + ".fish\n\n";

    // Lines "FIELD\tWORD[\tHELP]" describing one command.
    s += fill("function %FN%_node --argument-names key\n    switch $key\n", fn);
    for (const auto& n : nodes) {
        s += "        case " + quote_fish(n.key) + "\n";
        auto words = [&](std::string_view field, const std::vector<Word>& v) {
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
        if (!n.pos.empty()) list("pos", {n.pos});
        if (n.pos_repeats) list("rep", {"1"});
    }
    s += "    end\nend\n\n";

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

// ---- elvish ----

std::string elvish_script(const std::vector<Node>& nodes, std::string_view program) {
    std::string s;
    s += "# elvish completion for " + std::string(program) + "\n";
    s += "# Load it with `eval (" + std::string(program) +
         " cli completions elvish | slurp)`, or save it as a module and `use` it.\n\n";
    s += "use str\n\n";
    s += "set edit:completion:arg-completer[" + quote_elvish(program) + "] = {|@words|\n";
    s += "    var spec = [\n";
    for (const auto& n : nodes) {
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
        s += "        &" + quote_elvish(n.key) + "=[\n";
        s += "            &subs=" + pairs(n.subs) + "\n";
        s += "            &opts=" + pairs(n.opts) + "\n";
        s += "            &vopts=" + list(n.value_opts) + "\n";
        s += "            &sopts=" + list(n.shell_opts) + "\n";
        s += "            &pos=" + quote_elvish(n.pos) + " &rep=" + (n.pos_repeats ? "$true" : "$false") + "\n";
        s += "        ]\n";
    }
    s += "    ]\n";
    s += "    var shells = [" + shell_names() + "]\n";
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

// ---- PowerShell ----

std::string pwsh_array(const std::vector<std::string>& v) {
    std::string s = "@(";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) s += ", ";
        s += quote_pwsh(v[i]);
    }
    return s + ")";
}

std::string pwsh_script(const std::vector<Node>& nodes, std::string_view program) {
    std::string s;
    s += "# PowerShell completion for " + std::string(program) + "\n";
    s += "# Load it with `" + std::string(program) +
         " cli completions powershell | Out-String | Invoke-Expression`, e.g. from $PROFILE.\n\n";
    s += "Register-ArgumentCompleter -Native -CommandName " + quote_pwsh(program) + " -ScriptBlock {\n";
    s += "    param($wordToComplete, $commandAst, $cursorPosition)\n\n";
    // Hashtable keys ignore case; option words such as -v and -V must not collide.
    s += "    $spec = New-Object 'System.Collections.Generic.Dictionary[string,object]'\n";
    for (const auto& n : nodes) {
        std::vector<std::string> help_of_subs, help_of_opts;
        for (const auto& w : n.subs) help_of_subs.push_back(w.help);
        for (const auto& w : n.opts) help_of_opts.push_back(w.help);
        s += "    $spec[" + quote_pwsh(n.key) + "] = @{\n";
        s += "        subs = " + pwsh_array(texts(n.subs)) + "\n";
        s += "        subHelp = " + pwsh_array(help_of_subs) + "\n";
        s += "        opts = " + pwsh_array(texts(n.opts)) + "\n";
        s += "        optHelp = " + pwsh_array(help_of_opts) + "\n";
        s += "        vopts = " + pwsh_array(n.value_opts) + "\n";
        s += "        sopts = " + pwsh_array(n.shell_opts) + "\n";
        s += "        pos = " + quote_pwsh(n.pos) + "\n";
        s += std::string("        rep = ") + (n.pos_repeats ? "$true" : "$false") + "\n";
        s += "    }\n";
    }
    s += "    $shells = @(";
    {
        bool first = true;
        for (auto sh : kShellNames) {
            if (!first) s += ", ";
            first = false;
            s += quote_pwsh(sh);
        }
    }
    s += ")\n";
    s += "    $key = " + quote_pwsh(program) + "\n";
    s += R"(    $cur = "$wordToComplete"
    $ordinal = [System.StringComparison]::Ordinal

    # The words before the one being completed.
    $words = @(foreach ($e in $commandAst.CommandElements) {
        if ($e.Extent.EndOffset -lt $cursorPosition) {
            if ($e -is [System.Management.Automation.Language.StringConstantExpressionAst]) { $e.Value }
            else { $e.Extent.Text }
        }
    })

    $npos = 0
    $pending = ''
    $trailing = $false
    $dashdash = $false
    $kindOf = {
        $n = $spec[$key]
        if ($npos -lt $n.pos.Length) { [string]$n.pos[$npos] }
        elseif ($n.rep -and $n.pos.Length -gt 0) { [string]$n.pos[$n.pos.Length - 1] }
        else { '' }
    }
    $isOption = { param($w) $w.Length -gt 1 -and $w.StartsWith('-', $ordinal) }

    for ($i = 1; $i -lt $words.Count; $i++) {
        $w = [string]$words[$i]
        $node = $spec[$key]
        if ($trailing) { continue }
        if ($pending) {
            $pending = ''
            if (-not (& $isOption $w)) { continue }
        }
        if (-not $dashdash) {
            if ($w -ceq '--') { $dashdash = $true; continue }
            if ($w.Length -gt 2 -and $w.StartsWith('--', $ordinal)) {
                $name = $w.Split('=')[0]
                if ($node.opts -ccontains $name) {
                    if (-not $w.Contains('=') -and $node.vopts -ccontains $name) { $pending = $name }
                } elseif ((& $kindOf) -ceq 'T') {
                    $trailing = $true
                }
                continue
            }
            if (& $isOption $w) {
                if (-not ($node.opts -ccontains ('-' + $w[1]))) {
                    if ((& $kindOf) -ceq 'T') { $trailing = $true }
                    continue
                }
                for ($k = 1; $k -lt $w.Length; $k++) {
                    $c = '-' + $w[$k]
                    if ($node.vopts -ccontains $c) {
                        if ($k -eq $w.Length - 1) { $pending = $c }
                        break
                    }
                }
                continue
            }
            if ($node.subs -ccontains $w) {
                $key = $key + ' ' + $w
                $npos = 0
                continue
            }
        }
        if ((& $kindOf) -ceq 'T') { $trailing = $true }
        $npos++
    }

    $node = $spec[$key]
    $results = New-Object System.Collections.Generic.List[object]
    $offer = {
        param($text, $tip, $type)
        if ($text.StartsWith($cur, $ordinal)) {
            if (-not $tip) { $tip = $text }
            $results.Add([System.Management.Automation.CompletionResult]::new($text, $text, $type, $tip))
        }
    }
    if ($trailing) {
    } elseif ($pending -and -not (& $isOption $cur)) {
        if ($node.sopts -ccontains $pending) {
            foreach ($sh in $shells) { & $offer $sh $sh 'ParameterValue' }
        }
    } elseif (-not $dashdash -and $cur.StartsWith('-', $ordinal)) {
        if ($cur.StartsWith('--', $ordinal) -and $cur.Contains('=')) {
            $name = $cur.Split('=')[0]
            if ($node.sopts -ccontains $name) {
                foreach ($sh in $shells) { & $offer ($name + '=' + $sh) $sh 'ParameterValue' }
            }
        } else {
            for ($j = 0; $j -lt $node.opts.Count; $j++) { & $offer $node.opts[$j] $node.optHelp[$j] 'ParameterName' }
        }
    } else {
        if (-not $dashdash -and $npos -eq 0) {
            for ($j = 0; $j -lt $node.subs.Count; $j++) { & $offer $node.subs[$j] $node.subHelp[$j] 'ParameterValue' }
        }
        if ((& $kindOf) -ceq 's') {
            foreach ($sh in $shells) { & $offer $sh $sh 'ParameterValue' }
        }
    }
    $results
}
)";
    return s;
}

}  // namespace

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
