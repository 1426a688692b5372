// The PowerShell completion script.
#include <cstddef>
#include <string>
#include <vector>

#include "args/completions.hpp"
#include "args/completions_local.hpp"
#include "util/utf8.hpp"

namespace quarn::args::completions_local {
namespace {

// The code points of UTF-8 text; each maximal ill-formed subpart stands for U+FFFD.
std::vector<char32_t> code_points(std::string_view s) {
    // The loop advances by the length decode_utf8 reports, so it finishes only because each call
    // consumes at least one byte; an ill-formed run becomes one U+FFFD and decoding resumes after
    // it.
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
    // Splits the text into runs: ASCII characters gather into single-quoted literals, and each
    // other code point becomes a [char] cast. The pieces are then joined with +. For example, café
    // gives ('caf' + [char]0x00E9), and é alone gives ('' + [char]0x00E9).
    std::vector<std::string> parts;
    std::string lit;
    bool open = false;
    // Flushes the current ASCII run as a literal; open stays false when nothing was gathered, so
    // two adjacent non-ASCII points add no empty literal between them.
    auto close = [&] {
        if (open) parts.push_back("'" + lit + "'");
        lit.clear();
        open = false;
    };
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char32_t cp : code_points(s)) {
        if (cp < 0x80) {
            open = true;
            // A single quote is doubled, the PowerShell escape inside single quotes.
            if (cp == U'\'') lit += "''";
            else lit.push_back(static_cast<char>(cp));
            continue;
        }
        close();
        std::string hex;
        // Four hex digits cover the Basic Multilingual Plane. Above U+FFFF six digits are written,
        // starting at shift 20. U+1F600 gives 01F600, which goes through ConvertFromUtf32 because
        // one [char] cannot hold it.
        for (int shift = cp > 0xFFFF ? 20 : 12; shift >= 0; shift -= 4) hex.push_back(kHex[(cp >> shift) & 0xF]);
        parts.push_back(cp > 0xFFFF ? "[char]::ConvertFromUtf32(0x" + hex + ")" : "[char]0x" + hex);
    }
    close();
    // Empty input has no parts and becomes the empty literal.
    if (parts.empty()) return "''";
    // A pure-ASCII text is a single literal and needs no parentheses or concatenation.
    if (parts.size() == 1 && parts[0].front() == '\'') return parts[0];
    // a leading string literal makes "+" concatenate rather than add char codes
    std::string out = parts[0].front() == '\'' ? "(" : "(''";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // When the first part is a cast, the opening '' already stands first, so the first part
        // also needs a preceding +.
        if (i || parts[0].front() != '\'') out += " + ";
        out += parts[i];
    }
    return out + ")";
}

// Builds an array expression from quoted items, e.g. @('a', 'b'); an empty vector gives @(), so
// .Count is 0 in the script.
std::string pwsh_array(const std::vector<std::string>& v) {
    std::string s = "@(";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) s += ", ";
        s += quote_pwsh(v[i]);
    }
    return s + ")";
}

}  // namespace

// Registers a native argument completer whose script block holds a per-node table in $spec and a
// fixed body. The body replays the command's words before the cursor and then offers candidates
// filtered by the word being completed. subHelp and optHelp are parallel to subs and opts, so the
// body pairs them by index.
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
        // The help texts are collected separately because texts() keeps only the words, and the
        // two arrays must stay in the same order.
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
    // Each shell name is quoted on its own, from kShellNames, to form a PowerShell array instead
    // of a space-separated list.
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
    // Replay starts at the root node, keyed by the program name.
    s += "    $key = " + quote_pwsh(program) + "\n";
    // In the template, $words keeps only elements that end before the cursor, with the program at
    // index 0, so the loop starts at 1. Constant string elements contribute their unquoted Value.
    // Other elements contribute their raw text. Comparisons use -ceq, -ccontains and Ordinal so
    // that option case matters. $offer keeps a candidate only if it starts with $cur and falls
    // back to the text when the tip is empty.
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

}  // namespace quarn::args::completions_local
