// Parsing argv against a command tree, and the parser's own texts (help, usage, errors).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "args/spec.hpp"

namespace quarn::args {

// What one command on the matched path received. Values are stored as given text
// (already checked against their type); a flag holds one empty value per occurrence.
// Each read takes an option's values out, once. Reading an id that the command does not
// declare, with an accessor that does not fit its declaration, or a second time, is a
// disagreement between the tree and the code reading it, and aborts.
struct Matches {
    const CommandSpec* command = nullptr;
    std::map<std::string, std::vector<std::string>, std::less<>> values;
    std::unique_ptr<Matches> sub;

    bool flag(std::string_view id);
    std::optional<std::string> text(std::string_view id);
    // An option with a default, a required option or a required positional.
    std::string required(std::string_view id);
    // A repeatable option or positional.
    std::vector<std::string> all(std::string_view id);
    std::optional<std::int64_t> i64(std::string_view id);
    std::optional<std::uint64_t> u64(std::string_view id);
    // The ids whose values were given (or defaulted) and not read yet.
    std::vector<std::string> unread() const;

private:
    std::vector<std::string> take(std::string_view id, bool (*fits)(ValueType, bool repeatable, bool always));
    std::vector<std::string> taken_;
};

// A parse that ends the process: help or version (status 0, stdout), or a usage error
// (status 2, stderr). `text` is complete and ends with a line end.
struct ParseExit {
    int status = 2;
    std::string text;
};

std::expected<Matches, ParseExit> parse(const CommandSpec& root, const std::vector<std::string>& args);

// Help of a command; `path` is the words from the root to it (root included).
std::string render_help(const std::vector<const CommandSpec*>& path, bool long_help);
// "Usage: quarn app deploy [OPTIONS]"
std::string render_usage(const std::vector<const CommandSpec*>& path);
// A usage error in the parser's layout, for a conversion failure found after parsing.
std::string format_error(const std::vector<const CommandSpec*>& path, std::string_view message);

}  // namespace quarn::args
