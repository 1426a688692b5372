/*
 * Parses a program's argument list against a tree of CommandSpec values and returns one Matches
 * per command on the chosen path, each owning the next through its sub pointer. Parser walks the
 * arguments once with a stack of Levels, so an option resolves against the current command first
 * and then the global options above it. finish then checks for a required subcommand, conflicts
 * and required arguments, and fills in defaults. Errors come back as a ParseExit with code 2, and
 * so does the help shown for a bare command that needs a subcommand; -h, --help and version use
 * code 0. Callers read each value once through the typed Matches accessors.
 */
#include "args/parse.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "util/file.hpp"
#include "util/number.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quarn::args {

namespace {

// Reports a mismatch between the code reading a Matches and the command's declarations, not a user
// error. It writes the message to descriptor 2 and aborts.
[[noreturn]] void disagree(const CommandSpec* command, std::string_view id, std::string_view why) {
    std::string msg = "internal: option '" + std::string(id) + "' of '" + (command ? command->name : "?") + "' " +
                      std::string(why) + "\n";
    (void)write_all(2, msg);
    std::abort();
}

}  // namespace

// Finds the declaration of id among the options and positionals; when ids repeat, the last one
// found wins. fits gets the type, whether several values are allowed, and whether a value is
// always present. For an option, always present means required or defaulted. For a positional,
// trailing counts as repeatable and only required counts as always present. Each id may be read
// once. The values are moved out, so unread() lists only what nobody read. An id that was never
// given returns an empty vector.
std::vector<std::string> Matches::take(std::string_view id, bool (*fits)(ValueType, bool, bool)) {
    const OptSpec* opt = nullptr;
    const PosSpec* pos = nullptr;
    if (command) {
        for (const auto& o : command->options)
            if (o.id == id) opt = &o;
        for (const auto& p : command->positionals)
            if (p.id == id) pos = &p;
    }
    if (!opt && !pos) disagree(command, id, "is not declared");
    const bool ok = opt ? fits(opt->type, opt->repeatable, opt->required || opt->has_default)
                        : fits(pos->type, pos->repeatable || pos->trailing, pos->required);
    if (!ok) disagree(command, id, "is read as a value it is not declared to hold");
    if (std::find(taken_.begin(), taken_.end(), id) != taken_.end()) disagree(command, id, "is read twice");
    taken_.emplace_back(id);
    auto it = values.find(id);
    if (it == values.end()) return {};
    std::vector<std::string> v = std::move(it->second);
    values.erase(it);
    return v;
}

// Flags are stored as empty strings, one per use, so presence is a non-empty vector and the count
// is ignored.
bool Matches::flag(std::string_view id) {
    return !take(id, [](ValueType t, bool, bool) { return t == ValueType::Flag; }).empty();
}

std::optional<std::string> Matches::text(std::string_view id) {
    auto v = take(id, [](ValueType t, bool rep, bool) { return (t == ValueType::Text || t == ValueType::Shell) && !rep; });
    if (v.empty()) return std::nullopt;
    return std::move(v.front());
}

// Accepted only for values that are required or defaulted, so an empty result means the parser and
// the declarations disagree, and the program aborts.
std::string Matches::required(std::string_view id) {
    auto v = take(id, [](ValueType t, bool rep, bool always) {
        return (t == ValueType::Text || t == ValueType::Shell) && !rep && always;
    });
    if (v.empty()) disagree(command, id, "is required but has no value");
    return std::move(v.front());
}

// Reads Text only; a repeatable or trailing positional qualifies, but a Shell-typed list is
// refused.
std::vector<std::string> Matches::all(std::string_view id) {
    return take(id, [](ValueType t, bool rep, bool) { return t == ValueType::Text && rep; });
}

// Values reach here only after check_value accepted them, either as typed or as a default in
// finish, so the parse repeats a check that already passed.
std::optional<std::int64_t> Matches::i64(std::string_view id) {
    auto v = take(id, [](ValueType t, bool rep, bool) { return t == ValueType::I64 && !rep; });
    return v.empty() ? std::nullopt : parse_i64(v.front());
}

std::optional<std::uint64_t> Matches::u64(std::string_view id) {
    // USize values are read through u64 as well; their bound against size_t was checked when
    // recorded.
    auto v = take(id, [](ValueType t, bool rep, bool) { return (t == ValueType::U64 || t == ValueType::USize) && !rep; });
    return v.empty() ? std::nullopt : parse_u64(v.front());
}

// Lists the ids still held, in the map's order; every read through take removes its id.
std::vector<std::string> Matches::unread() const {
    std::vector<std::string> ids;
    for (const auto& [id, v] : values) ids.push_back(id);
    return ids;
}

namespace {

using Path = std::vector<const CommandSpec*>;

// The long form from long_flag, followed by the value name in angle brackets for anything that is
// not a flag.
std::string opt_display(const OptSpec& o) {
    std::string s = long_flag(o);
    if (o.type != ValueType::Flag) s += " <" + o.value_name + ">";
    return s;
}

std::string pos_display(const PosSpec& p) {
    std::string s = "<" + p.value_name + ">";
    // Repeatable and trailing positionals get ..., e.g. <FILE>....
    if (p.repeatable || p.trailing) s += "...";
    return s;
}

// Checks a value against its type; an error text for the user when it does not fit.
std::optional<std::string> check_value(ValueType type, std::string_view value, const std::string& shown) {
    auto invalid = [&](std::string_view why) {
        return "invalid value '" + escape_controls(value) + "' for '" + shown + "': " + std::string(why);
    };
    switch (type) {
        case ValueType::Flag:
        case ValueType::Text: return std::nullopt;
        case ValueType::I64:
            if (parse_i64(value)) return std::nullopt;
            return invalid("expected a signed 64-bit decimal integer");
        case ValueType::U64:
            if (parse_u64(value)) return std::nullopt;
            return invalid("expected an unsigned 64-bit decimal integer");
        case ValueType::USize: {
            auto v = parse_u64(value);
            // parse_u64 gives the 64-bit range, and the size_t bound narrows it only where size_t
            // is smaller.
            if (v && *v <= std::numeric_limits<std::size_t>::max()) return std::nullopt;
            return invalid("expected an unsigned decimal integer");
        }
        // Shell names match exactly and case-sensitively against kShellNames.
        case ValueType::Shell:
            for (auto name : kShellNames)
                if (name == value) return std::nullopt;
            return "invalid value '" + escape_controls(value) + "' for '" + shown +
                   "'\n  [possible values: bash, elvish, fish, powershell, zsh]";
    }
    return std::nullopt;
}

// One Level for the root and each subcommand entered. m points at that command's Matches inside
// the result tree, which the parent's sub owns.
struct Level {
    const CommandSpec* cmd;
    Matches* m;
    // Set on the level that is on top when each argument is handled, so finish can tell a bare
    // command word from one followed by arguments.
    bool any_after = false;   // an argument followed this command's word
    // Stays on a repeatable or trailing slot, which takes every later word.
    std::size_t next_pos = 0; // positional slot being filled
};

class Parser {
public:
    // args_ is held by reference, so the Parser must not outlive the vector; parse() keeps it to a
    // single call.
    Parser(const CommandSpec& root, const std::vector<std::string>& args) : args_(args) {
        result_.command = &root;
        stack_.push_back({&root, &result_});
    }

    // Every argument is checked for UTF-8 before any is parsed, so a bad byte anywhere is reported
    // first. Help and version leave walk as a ParseExit through the same unexpected path as
    // errors.
    std::expected<Matches, ParseExit> run() {
        for (const auto& a : args_)
            if (!is_valid_utf8(a)) return error("invalid UTF-8 was detected in one or more arguments");
        if (auto e = walk()) return std::unexpected(*e);
        if (auto e = finish()) return std::unexpected(*e);
        return std::move(result_);
    }

private:
    const std::vector<std::string>& args_;
    Matches result_;
    std::vector<Level> stack_;
    bool opts_done_ = false;
    bool trailing_ = false;

    Path path() const {
        Path p;
        for (const auto& l : stack_) p.push_back(l.cmd);
        return p;
    }

    // Errors use exit code 2 and carry the usage of the command reached so far.
    ParseExit make_error(std::string_view msg) const { return ParseExit{2, format_error(path(), msg)}; }
    std::unexpected<ParseExit> error(std::string_view msg) const { return std::unexpected(make_error(msg)); }

    // Finds an option by long name or short letter on the current command, then
    // among the global options of the commands above it (nearest first).
    std::pair<const OptSpec*, Matches*> lookup(std::string_view long_name, char short_name) const {
        for (std::size_t depth = stack_.size(); depth-- > 0;) {
            const Level& l = stack_[depth];
            bool own = depth + 1 == stack_.size();
            for (const auto& o : l.cmd->options) {
                if (!own && !o.global) continue;
                if (short_name ? o.short_name == short_name : o.long_name == long_name) return {&o, l.m};
            }
        }
        return {nullptr, nullptr};
    }

    // The current command's next slot is trailing and not yet started; only then may an unknown
    // option-like word begin the trailing values.
    const PosSpec* trailing_slot() const {
        const auto& pos = stack_.back().cmd->positionals;
        std::size_t i = stack_.back().next_pos;
        if (i < pos.size() && pos[i].trailing && !trailing_) return &pos[i];
        return nullptr;
    }

    // The repeat check comes before the type check, so a second use of a non-repeatable option is
    // reported even when its value is also invalid.
    std::optional<ParseExit> record(const OptSpec& o, Matches* m, std::string value) {
        auto& vals = m->values[o.id];
        if (!vals.empty() && !o.repeatable)
            return make_error("the argument '" + opt_display(o) + "' cannot be used multiple times");
        if (auto bad = check_value(o.type, value, opt_display(o))) return make_error(*bad);
        vals.push_back(std::move(value));
        return std::nullopt;
    }

    std::optional<ParseExit> help(bool long_help) const {
        return ParseExit{0, render_help(path(), long_help)};
    }

    // The order of tests matters. Once trailing values have begun, every argument goes to them
    // raw, even --. -- ends options only once. Long needs more than two characters, so -- alone is
    // never a long option, and a lone - reaches word as a positional.
    std::optional<ParseExit> walk() {
        for (std::size_t i = 0; i < args_.size(); ++i) {
            const std::string& arg = args_[i];
            stack_.back().any_after = true;
            if (trailing_) {
                push_positional(arg);
                continue;
            }
            if (!opts_done_ && arg == "--") {
                opts_done_ = true;
                continue;
            }
            if (!opts_done_ && arg.size() > 2 && arg.starts_with("--")) {
                if (auto e = long_option(arg, i)) return e;
                continue;
            }
            if (!opts_done_ && arg.size() > 1 && arg[0] == '-') {
                if (auto e = short_options(arg, i)) return e;
                continue;
            }
            if (auto e = word(arg)) return e;
        }
        return std::nullopt;
    }

    // Takes the value of an option that was not attached: the next argument,
    // unless there is none or it looks like an option word.
    std::optional<std::string> next_value(std::size_t& i) {
        if (i + 1 >= args_.size()) return std::nullopt;
        const std::string& next = args_[i + 1];
        if (next.size() > 1 && next[0] == '-') return std::nullopt;
        ++i;
        return next;
    }

    // `i` is the index of the option word; the next argument, if any, looked like an option.
    std::optional<ParseExit> missing_value(const OptSpec& o, std::size_t i) const {
        std::string msg = "a value is required for '" + opt_display(o) + "' but none was supplied";
        // The tip suggests the attached form only when the next argument exists and is not --.
        if (i + 1 < args_.size() && args_[i + 1] != "--")
            msg += "\n\n  tip: to pass '" + escape_controls(args_[i + 1]) + "' as the value, use '" + long_flag(o) +
                   "=" + escape_controls(args_[i + 1]) + "'";
        return make_error(msg);
    }

    // An option-like word where the command still takes a positional: say how to pass it.
    std::string unexpected_dash(const std::string& shown, const std::string& arg) const {
        std::string msg = "unexpected argument '" + escape_controls(shown) + "' found";
        const Level& l = stack_.back();
        // The tip appears only while the current command still has a positional slot to fill.
        if (l.next_pos < l.cmd->positionals.size())
            msg += "\n\n  tip: to pass '" + escape_controls(arg) + "' as a value, use '-- " + escape_controls(arg) + "'";
        return msg;
    }

    std::optional<ParseExit> long_option(const std::string& arg, std::size_t& i) {
        // The name ends at the first =, so --out=a=b gives name out and value a=b; --out= gives an
        // empty value.
        std::string_view body = std::string_view(arg).substr(2);
        auto eq = body.find('=');
        std::string_view name = body.substr(0, eq);
        auto [o, m] = lookup(name, 0);
        if (!o) {
            // Built-in help and version answer only when no declared option took the name, and
            // version only at the root with a version set.
            if (eq == std::string_view::npos && name == "help") return help(true);
            if (eq == std::string_view::npos && name == "version" && stack_.size() == 1 &&
                !stack_[0].cmd->version.empty())
                return ParseExit{0, stack_[0].cmd->name + " " + stack_[0].cmd->version + "\n"};
            if (trailing_slot()) return start_trailing(arg);
            // The message shows the whole body without =, and only the name when a value was
            // attached.
            return make_error(unexpected_dash("--" + std::string(eq == std::string_view::npos ? body : name), arg));
        }
        if (o->type == ValueType::Flag) {
            if (eq != std::string_view::npos)
                return make_error("unexpected value '" + escape_controls(body.substr(eq + 1)) + "' for '" +
                                  long_flag(*o) + "' found; no more were expected");
            return record(*o, m, "");
        }
        if (eq != std::string_view::npos) return record(*o, m, std::string(body.substr(eq + 1)));
        auto v = next_value(i);
        if (!v) return missing_value(*o, i);
        return record(*o, m, *v);
    }

    // Reads a cluster byte by byte: flags record and go on until an option that takes a value
    // consumes the rest. For example, -vofile records v and gives o the value file; -vo=file does
    // the same. With nothing left, -vo takes the next argument.
    std::optional<ParseExit> short_options(const std::string& arg, std::size_t& i) {
        for (std::size_t k = 1; k < arg.size(); ++k) {
            char c = arg[k];
            auto [o, m] = lookup("", c);
            if (!o) {
                if (c == 'h') return help(false);
                if (c == 'V' && stack_.size() == 1 && !stack_[0].cmd->version.empty())
                    return ParseExit{0, stack_[0].cmd->name + " " + stack_[0].cmd->version + "\n"};
                // Only the first letter may start trailing values; an unknown letter later in a
                // cluster is an error.
                if (k == 1 && trailing_slot()) return start_trailing(arg);
                std::string shown = "-";
                shown += c;
                // A byte of 0x80 or above is part of a multi-byte character, so the whole word is
                // shown instead.
                if (static_cast<unsigned char>(c) >= 0x80) shown = arg;  // don't split a character
                return make_error(unexpected_dash(shown, arg));
            }
            if (o->type == ValueType::Flag) {
                if (auto e = record(*o, m, "")) return e;
                // The flag is recorded before the = check, but the error returned discards the
                // whole parse.
                if (k + 1 < arg.size() && arg[k + 1] == '=')
                    return make_error("unexpected value '" + escape_controls(arg.substr(k + 2)) + "' for '" + long_flag(*o) +
                                      "' found; no more were expected");
                continue;
            }
            std::string_view rest = std::string_view(arg).substr(k + 1);
            if (rest.starts_with('=')) return record(*o, m, std::string(rest.substr(1)));
            if (!rest.empty()) return record(*o, m, std::string(rest));
            auto v = next_value(i);
            if (!v) return missing_value(*o, i);
            return record(*o, m, *v);
        }
        return std::nullopt;
    }

    // From here every argument goes to the same slot without check_value, since push_positional
    // does no type check.
    std::optional<ParseExit> start_trailing(const std::string& arg) {
        trailing_ = true;
        push_positional(arg);
        return std::nullopt;
    }

    void push_positional(const std::string& arg) {
        Level& l = stack_.back();
        // next_pos is valid here because trailing starts only after trailing_slot or word found a
        // trailing slot there.
        const PosSpec& p = l.cmd->positionals[l.next_pos];
        l.m->values[p.id].push_back(arg);
    }

    std::optional<ParseExit> word(const std::string& arg) {
        Level& l = stack_.back();
        // Subcommand names are tried only before -- and only where subcommands exist, so a word
        // equal to a subcommand name always descends instead of filling a positional.
        if (!opts_done_ && !l.cmd->subcommands.empty()) {
            if (const CommandSpec* sub = l.cmd->find_sub(arg)) {
                // The new Matches is owned by the parent's sub and becomes the top level, so later
                // options resolve against it first.
                l.m->sub = std::make_unique<Matches>();
                l.m->sub->command = sub;
                stack_.push_back({sub, l.m->sub.get()});
                return std::nullopt;
            }
            if (l.cmd->positionals.empty()) return make_error("unrecognized subcommand '" + escape_controls(arg) + "'");
        }
        const auto& pos = l.cmd->positionals;
        if (l.next_pos >= pos.size()) return make_error("unexpected argument '" + escape_controls(arg) + "' found");
        const PosSpec& p = pos[l.next_pos];
        if (p.trailing) return start_trailing(arg);
        if (auto bad = check_value(p.type, arg, pos_display(p))) return make_error(*bad);
        l.m->values[p.id].push_back(arg);
        // A repeatable positional keeps next_pos, so it takes every later plain word, and slots
        // declared after it are never filled.
        if (!p.repeatable) ++l.next_pos;
        return std::nullopt;
    }

    // Only the top level is checked for a required subcommand. With nothing typed after its word,
    // help is returned with code 2 instead of an error.
    std::optional<ParseExit> finish() {
        const Level& top = stack_.back();
        if (top.cmd->subcommand_required && !top.m->sub) {
            if (!top.any_after) return ParseExit{2, render_help(path(), false)};
            std::string msg = "'" + command_path_text() + "' requires a subcommand but one was not provided\n  [subcommands:";
            bool first = true;
            for (const auto& s : top.cmd->subcommands) {
                if (s.hidden) continue;
                msg += first ? " " : ", ";
                msg += s.name;
                first = false;
            }
            msg += "]";
            return make_error(msg);
        }
        for (const auto& l : stack_) {
            for (const auto& o : l.cmd->options) {
                if (!l.m->values.contains(o.id)) continue;
                // Conflicts are checked within one level. An id that names no option of that
                // command yields no other, and nothing is reported for it. The first pair found in
                // declaration order is the one reported.
                for (const auto& other_id : o.conflicts) {
                    if (!l.m->values.contains(other_id)) continue;
                    const OptSpec* other = nullptr;
                    for (const auto& x : l.cmd->options)
                        if (x.id == other_id) other = &x;
                    if (other)
                        return make_error("the argument '" + opt_display(o) + "' cannot be used with '" +
                                          opt_display(*other) + "'");
                }
            }
        }
        // Missing arguments from every level on the path are gathered into one message, in path
        // order.
        std::vector<std::string> missing;
        for (const auto& l : stack_) {
            for (const auto& o : l.cmd->options)
                if (o.required && !l.m->values.contains(o.id)) missing.push_back(opt_display(o));
            for (const auto& p : l.cmd->positionals)
                if (p.required && !l.m->values.contains(p.id)) missing.push_back(pos_display(p));
        }
        if (!missing.empty()) {
            std::string msg = "the following required arguments were not provided:";
            for (const auto& s : missing) msg += "\n  " + s;
            return make_error(msg);
        }
        // Defaults are filled last, after the required check, and only on levels the path reached;
        // each default passes through check_value like a typed value.
        for (const auto& l : stack_)
            for (const auto& o : l.cmd->options)
                if (o.has_default && !l.m->values.contains(o.id)) {
                    if (auto bad = check_value(o.type, o.default_value, opt_display(o))) return make_error(*bad);
                    l.m->values[o.id].push_back(o.default_value);
                }
        return std::nullopt;
    }

    // Joins the command names of the path with single spaces, e.g. quarn app.
    std::string command_path_text() const {
        std::string s;
        for (const auto& l : stack_) {
            if (!s.empty()) s += ' ';
            s += l.cmd->name;
        }
        return s;
    }
};

// ---- help and usage ----

struct Entry {
    std::string left;
    std::string help;
};

// Help columns line up at width plus four. Two spaces, the left text, then width + 2 minus its
// code-point length of padding. With width 10, -v gets 10 spaces, so the help starts at column 14.
// render_help takes width as the maximum over every left text, so the padding never goes negative.
// Entries without help get no padding.
void append_section(std::string& out, std::string_view title, const std::vector<Entry>& entries, std::size_t width) {
    if (entries.empty()) return;
    out += "\n";
    out += title;
    out += ":\n";
    for (const auto& e : entries) {
        std::string line = "  " + e.left;
        if (!e.help.empty()) {
            line.append(width + 2 - utf8_length(e.left), ' ');
            line += e.help;
        }
        out += line;
        out += "\n";
    }
}

std::string option_left(const OptSpec& o) {
    // Options without a short letter get four spaces, so long names line up under those that have
    // -x, .
    std::string s = o.short_name ? std::string("-") + o.short_name + ", " : std::string("    ");
    return s + opt_display(o);
}

// The help text followed by what the parser knows of the value: its default and its accepted words.
std::string value_help(std::string_view help, ValueType type, const std::string* default_value) {
    std::string h(help);
    auto add = [&](const std::string& extra) {
        if (!h.empty()) h += ' ';
        h += extra;
    };
    if (default_value) add("[default: " + *default_value + "]");
    if (type == ValueType::Shell) add("[possible values: bash, elvish, fish, powershell, zsh]");
    return h;
}

std::string option_help(const OptSpec& o) { return value_help(o.help, o.type, o.has_default ? &o.default_value : nullptr); }

}  // namespace

std::expected<Matches, ParseExit> parse(const CommandSpec& root, const std::vector<std::string>& args) {
    return Parser(root, args).run();
}

// Lists the command words, then [OPTIONS], then only the required options. Positionals follow:
// trailing as [-- <X>...], required as <X>, optional as [<X>]. Last comes <COMMAND> or [COMMAND].
std::string render_usage(const Path& path) {
    std::string s = "Usage: ";
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i) s += ' ';
        s += path[i]->name;
    }
    const CommandSpec& c = *path.back();
    s += " [OPTIONS]";
    for (const auto& o : c.options)
        if (o.required) s += " " + opt_display(o);
    for (const auto& p : c.positionals) {
        if (p.trailing)
            s += " [-- " + pos_display(p) + "]";
        else if (p.required)
            s += " " + pos_display(p);
        else
            s += " [" + pos_display(p) + "]";
    }
    if (!c.subcommands.empty()) s += c.subcommand_required ? " <COMMAND>" : " [COMMAND]";
    return s;
}

std::string render_help(const Path& path, bool long_help) {
    const CommandSpec& c = *path.back();
    // Long help falls back to about when there is no long_about.
    std::string out(long_help && !c.long_about.empty() ? c.long_about : c.about);
    if (!out.empty()) out += "\n\n";
    out += render_usage(path);
    out += "\n";

    std::vector<Entry> commands;
    for (const auto& s : c.subcommands)
        if (!s.hidden) commands.push_back({s.name, std::string(s.about)});
    std::vector<Entry> arguments;
    for (const auto& p : c.positionals) arguments.push_back({pos_display(p), value_help(p.help, p.type, nullptr)});

    // Options grouped by heading, headings in order of first use; the default first.
    std::vector<std::pair<std::string, std::vector<Entry>>> groups{{"Options", {}}};
    auto add = [&](const OptSpec& o) {
        std::string heading(o.heading.empty() ? std::string_view("Options") : o.heading);
        auto it = std::find_if(groups.begin(), groups.end(), [&](auto& g) { return g.first == heading; });
        if (it == groups.end()) it = groups.insert(groups.end(), {heading, {}});
        it->second.push_back({option_left(o), option_help(o)});
    };
    for (const auto& o : c.options) add(o);
    // The loop starts at the parent, path.size() - 2, and goes toward the root, so the nearest
    // ancestor's globals come first; a root-only path adds none.
    for (std::size_t depth = path.size() - 1; depth-- > 0;)
        for (const auto& o : path[depth]->options)
            if (o.global) add(o);
    // The default group is always first and always holds the help entry, so the Options section is
    // printed even for commands with no options.
    groups.front().second.push_back(
        {"-h, --help", !long_help && !c.long_about.empty() ? "Print help (see more with '--help')" : "Print help"});
    if (path.size() == 1 && !c.version.empty()) groups.front().second.push_back({"-V, --version", "Print version"});

    // One width across all sections makes every help column line up throughout the page.
    std::size_t width = 0;
    for (const auto& e : commands) width = std::max(width, utf8_length(e.left));
    for (const auto& e : arguments) width = std::max(width, utf8_length(e.left));
    for (const auto& g : groups)
        for (const auto& e : g.second) width = std::max(width, utf8_length(e.left));

    append_section(out, "Commands", commands, width);
    append_section(out, "Arguments", arguments, width);
    for (const auto& g : groups) append_section(out, g.first, g.second, width);
    return out;
}

// Every error ends with the usage of the command reached and a pointer to --help.
std::string format_error(const Path& path, std::string_view message) {
    std::string out = "error: ";
    out += message;
    out += "\n\n";
    out += render_usage(path);
    out += "\n\nFor more information, try '--help'.\n";
    return out;
}

}  // namespace quarn::args
