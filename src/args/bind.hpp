// Binding a command's typed value to its row of the command table. A row is declared for a
// command type (`cmd<app_cmd::Deploy>`) and names each option and positional together with
// its field (`opt<&app_cmd::Deploy::image>`), so the row's words, value types and fields come
// from one declaration: a field of another type does not compile, a field's type gives its
// value type, and the rows below a group must be its variant's alternatives in order.
// Converting a parse result walks the matched rows and lets each binding store its value; a
// matched word selects the alternative whose kWord it is.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "args/parse.hpp"
#include "args/spec.hpp"

namespace quarn::args::bind {

using Err = std::unexpected<std::string>;

// ---- fields ----

template <class M>
struct MemberOf;
template <class C, class F>
struct MemberOf<F C::*> {
    using owner = C;
};

// A field reached from its command type through one member pointer or more (the logs options
// live in the `args` of app_cmd::Logs).
template <auto... Path>
struct PathOf;
template <auto First, auto... Rest>
struct PathOf<First, Rest...> {
    using owner = typename MemberOf<decltype(First)>::owner;
};
template <auto... Path>
using OwnerOf = typename PathOf<Path...>::owner;
template <auto... Path>
using FieldOf = std::remove_cvref_t<decltype((std::declval<OwnerOf<Path...>&>().* ... .*Path))>;

template <class F>
constexpr bool kBindable = false;
template <> constexpr bool kBindable<bool> = true;
template <> constexpr bool kBindable<std::optional<std::string>> = true;
template <> constexpr bool kBindable<std::string> = true;
template <> constexpr bool kBindable<std::vector<std::string>> = true;
template <> constexpr bool kBindable<std::int64_t> = true;
template <> constexpr bool kBindable<std::optional<std::int64_t>> = true;
template <> constexpr bool kBindable<std::size_t> = true;
template <> constexpr bool kBindable<std::optional<std::uint64_t>> = true;

// The value type a field holds: text unless the field is a flag or a number.
template <class F>
constexpr ValueType value_type_of() {
    static_assert(kBindable<F>, "a field of this type cannot hold an option's value");
    if constexpr (std::is_same_v<F, bool>) return ValueType::Flag;
    else if constexpr (std::is_same_v<F, std::int64_t> || std::is_same_v<F, std::optional<std::int64_t>>)
        return ValueType::I64;
    else if constexpr (std::is_same_v<F, std::size_t>) return ValueType::USize;
    else if constexpr (std::is_same_v<F, std::optional<std::uint64_t>>) return ValueType::U64;
    else return ValueType::Text;
}

inline void read_into(bool& f, Matches& m, std::string_view id) { f = m.flag(id); }
inline void read_into(std::optional<std::string>& f, Matches& m, std::string_view id) { f = m.text(id); }
// Only for a required value or one with a default, which the parse always supplies.
inline void read_into(std::string& f, Matches& m, std::string_view id) { f = m.required(id); }
inline void read_into(std::vector<std::string>& f, Matches& m, std::string_view id) { f = m.all(id); }
inline void read_into(std::optional<std::int64_t>& f, Matches& m, std::string_view id) { f = m.i64(id); }
inline void read_into(std::int64_t& f, Matches& m, std::string_view id) {
    if (auto v = m.i64(id)) f = *v;
}
inline void read_into(std::optional<std::uint64_t>& f, Matches& m, std::string_view id) { f = m.u64(id); }
// The parse checked the value against the machine's word size.
inline void read_into(std::size_t& f, Matches& m, std::string_view id) {
    if (auto v = m.u64(id)) f = static_cast<std::size_t>(*v);
}

template <auto... Path>
void bind_field(void* target, Matches& m, std::string_view id) {
    read_into((*static_cast<OwnerOf<Path...>*>(target).* ... .*Path), m, id);
}

// The address that stands for a command type in its row.
template <class T>
inline constexpr char kTypeTag = 0;

// ---- verbs ----

template <class T>
struct Tag {
    using type = T;
};

template <class C>
struct VariantOf {
    using type = void;
    static constexpr bool optional = false;
};
template <class... Ts>
struct VariantOf<std::variant<Ts...>> {
    using type = std::variant<Ts...>;
    static constexpr bool optional = false;
};
template <class... Ts>
struct VariantOf<std::optional<std::variant<Ts...>>> {
    using type = std::variant<Ts...>;
    static constexpr bool optional = true;
};

// The verbs of a command: the variant its `command` holds (a group), else none.
template <class T>
struct VerbsOf {
    using type = void;
    static constexpr bool optional = false;
};
template <class T>
    requires requires { &T::command; }
struct VerbsOf<T> : VariantOf<std::remove_cvref_t<decltype(T::command)>> {};

template <class V>
struct Alternatives {
    using type = std::tuple<>;
};
template <class... Ts>
struct Alternatives<std::variant<Ts...>> {
    using type = std::tuple<Ts...>;
};

template <class V>
constexpr bool words_unique() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
        std::string_view words[] = {std::variant_alternative_t<I, V>::kWord...};
        for (std::size_t i = 0; i < sizeof...(I); ++i)
            for (std::size_t j = i + 1; j < sizeof...(I); ++j)
                if (words[i] == words[j]) return false;
        return true;
    }(std::make_index_sequence<std::variant_size_v<V>>{});
}

// The word of the verb a group without one stands for, or empty.
template <class V>
constexpr std::string_view list_word() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
        std::string_view word;
        ((std::variant_alternative_t<I, V>::kWord == "list" ? (void)(word = "list") : void()), ...);
        return word;
    }(std::make_index_sequence<std::variant_size_v<V>>{});
}

// ---- rows ----

inline std::string upper(std::string_view id) {
    std::string s(id);
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// One option of a command of type T: the long name and value name follow from the id.
template <class T>
struct Opt {
    OptSpec s;
    Opt(std::string id, ValueType type, bool repeatable, args::Bind bind) {
        s.long_name = id;
        for (auto& c : s.long_name)
            if (c == '_') c = '-';
        if (type != ValueType::Flag) s.value_name = upper(id);
        s.id = std::move(id);
        s.type = type;
        s.repeatable = repeatable;
        s.bind = bind;
    }
    Opt&& help(std::string_view h) && { s.help = h; return std::move(*this); }
    Opt&& short_name(char c) && { s.short_name = c; return std::move(*this); }
    Opt&& long_name(std::string n) && { s.long_name = std::move(n); return std::move(*this); }
    Opt&& value_name(std::string v) && { s.value_name = std::move(v); return std::move(*this); }
    Opt&& def(std::string d) && { s.has_default = true; s.default_value = std::move(d); return std::move(*this); }
    Opt&& global() && { s.global = true; return std::move(*this); }
    Opt&& required() && { s.required = true; return std::move(*this); }
    Opt&& heading(std::string_view h) && { s.heading = h; return std::move(*this); }
    Opt&& conflicts(std::vector<std::string> ids) && { s.conflicts = std::move(ids); return std::move(*this); }
};

// One positional of a command of type T; required unless said otherwise.
template <class T>
struct Pos {
    PosSpec s;
    Pos&& help(std::string_view h) && { s.help = h; return std::move(*this); }
    Pos&& value_name(std::string v) && { s.value_name = std::move(v); return std::move(*this); }
    Pos&& optional() && { s.required = false; return std::move(*this); }
    Pos&& trailing() && { s.trailing = true; return std::move(*this); }
    Pos&& shell() && { s.type = ValueType::Shell; return std::move(*this); }
};

template <auto... Path>
Opt<OwnerOf<Path...>> opt(std::string id) {
    using F = FieldOf<Path...>;
    return Opt<OwnerOf<Path...>>(std::move(id), value_type_of<F>(), std::is_same_v<F, std::vector<std::string>>,
                                 &bind_field<Path...>);
}

template <auto... Path>
Pos<OwnerOf<Path...>> pos(std::string id, std::string_view help = {}) {
    using F = FieldOf<Path...>;
    Pos<OwnerOf<Path...>> p;
    p.s.value_name = upper(id);
    p.s.id = std::move(id);
    p.s.type = value_type_of<F>();
    p.s.required = true;
    p.s.repeatable = std::is_same_v<F, std::vector<std::string>>;
    p.s.help = help;
    p.s.bind = &bind_field<Path...>;
    return p;
}

// The row of a command of type T.
template <class T>
struct Row {
    CommandSpec s;
    Row&& hidden() && { s.hidden = true; return std::move(*this); }
    Row&& long_about(std::string_view text) && { s.long_about = text; return std::move(*this); }
};

template <class T>
void add(CommandSpec& c, Opt<T>&& o) { c.options.push_back(std::move(o.s)); }
template <class T>
void add(CommandSpec& c, std::vector<Opt<T>>&& opts) {
    for (auto& o : opts) c.options.push_back(std::move(o.s));
}
template <class T>
void add(CommandSpec& c, Pos<T>&& p) { c.positionals.push_back(std::move(p.s)); }
template <class T, class S>
void add(CommandSpec& c, Row<S>&& r) { c.subcommands.push_back(std::move(r.s)); }

// How many options, positionals and rows a part adds, to size the row once.
struct Counts {
    std::size_t options = 0, positionals = 0, subcommands = 0;
};
template <class S>
Counts count(const Row<S>&) { return {0, 0, 1}; }
template <class T>
Counts count(const Opt<T>&) { return {1, 0, 0}; }
template <class T>
Counts count(const std::vector<Opt<T>>& v) { return {v.size(), 0, 0}; }
template <class T>
Counts count(const Pos<T>&) { return {0, 1, 0}; }

template <class P>
struct RowTypes {
    using type = std::tuple<>;
};
template <class S>
struct RowTypes<Row<S>> {
    using type = std::tuple<S>;
};

template <class T, class... Parts>
Row<T> row(std::string_view name, std::string_view about, Parts&&... parts) {
    static_assert(std::is_same_v<decltype(std::tuple_cat(std::declval<typename RowTypes<std::remove_cvref_t<Parts>>::type>()...)),
                                 typename Alternatives<typename VerbsOf<T>::type>::type>,
                  "the rows below a command are its verbs, in the order of their variant");
    Row<T> r;
    r.s.name = std::string(name);
    r.s.about = about;
    r.s.bound_type = &kTypeTag<T>;
    r.s.subcommand_required = !std::is_void_v<typename VerbsOf<T>::type> && !VerbsOf<T>::optional;
    Counts n;
    for (const Counts& c : {Counts{}, count(parts)...}) {
        n.options += c.options;
        n.positionals += c.positionals;
        n.subcommands += c.subcommands;
    }
    r.s.options.reserve(n.options);
    r.s.positionals.reserve(n.positionals);
    r.s.subcommands.reserve(n.subcommands);
    (add<T>(r.s, std::forward<Parts>(parts)), ...);
    return r;
}

// The row of T from its parts: options (one or a list), positionals and the rows of its verbs,
// each kind in the order help shows it.
template <class T, class... Parts>
Row<T> cmd(std::string_view about, Parts&&... parts) {
    return row<T>(T::kWord, about, std::forward<Parts>(parts)...);
}


// ---- conversion ----

inline std::unexpected<std::string> mismatch(std::string_view where) {
    return Err("internal: the command tree and its types disagree at '" + std::string(where) + "'");
}

template <class T>
std::expected<T, std::string> convert(Matches& m);

// The alternative of V whose word is `word`, converted from `m`.
template <class V>
std::expected<V, std::string> by_word(Matches& m) {
    static_assert(words_unique<V>(), "two commands of one group share a word");
    const std::string_view word = m.command->name;
    std::optional<std::expected<V, std::string>> out;
    auto try_one = [&]<class T>(Tag<T>) {
        if (out || T::kWord != word) return;
        auto r = convert<T>(m);
        if (r) out.emplace(V(std::move(*r)));
        else out.emplace(Err(std::move(r.error())));
    };
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (try_one(Tag<std::variant_alternative_t<I, V>>{}), ...);
    }(std::make_index_sequence<std::variant_size_v<V>>{});
    if (!out) return mismatch(word);
    return std::move(*out);
}

// A value of T from what its row matched: each option and positional through its binding,
// then the verb below, if T is a group.
template <class T>
std::expected<T, std::string> convert(Matches& m) {
    if (!m.command || m.command->bound_type != &kTypeTag<T>) return mismatch(m.command ? m.command->name : "");
    T value{};
    for (const auto& o : m.command->options) {
        if (!o.bind) return mismatch(o.id);
        o.bind(&value, m, o.id);
    }
    for (const auto& p : m.command->positionals) {
        if (!p.bind) return mismatch(p.id);
        p.bind(&value, m, p.id);
    }
    using Verbs = VerbsOf<T>;
    if constexpr (!std::is_void_v<typename Verbs::type>) {
        if (!m.sub) {
            if constexpr (Verbs::optional) return value;
            else return mismatch(m.command->name);
        }
        auto verb = by_word<typename Verbs::type>(*m.sub);
        if (!verb) return Err(std::move(verb.error()));
        value.command = std::move(*verb);
    }
    return value;
}

// ---- names ----

// The words below a command, each after a dot; a group without its verb is its list.
template <class T>
void append_words_below(const T& c, std::string& out) {
    using Verbs = VerbsOf<T>;
    if constexpr (!std::is_void_v<typename Verbs::type>) {
        auto below = [&](const auto& verb) {
            out += '.';
            out += std::remove_cvref_t<decltype(verb)>::kWord;
            append_words_below(verb, out);
        };
        if constexpr (Verbs::optional) {
            if (c.command) std::visit(below, *c.command);
            else if constexpr (!list_word<typename Verbs::type>().empty()) {
                out += '.';
                out += list_word<typename Verbs::type>();
            }
        } else {
            std::visit(below, c.command);
        }
    }
}

}  // namespace quarn::args::bind
