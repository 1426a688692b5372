// Standard input: one line without taking anything past it, or all of it.
#pragma once

#include <expected>
#include <string>

namespace quarn {

struct StdinLine {
    std::string text;     // with its line end, when it had one
    bool at_end = false;  // standard input reached its end
};
// One line of stdin, taking nothing past its end; invalid UTF-8 or a read failure is an error text.
std::expected<StdinLine, std::string> read_stdin_line();

// All of stdin as it came; `error` is the errno of a failed read, and `text` what came before it.
struct StdinBytes {
    std::string text;
    int error = 0;
};
StdinBytes read_stdin_bytes();

// All of stdin; a read failure or invalid UTF-8 is an error text.
std::expected<std::string, std::string> read_stdin_all();

}  // namespace quarn
