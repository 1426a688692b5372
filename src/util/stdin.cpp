/*
 * Reads standard input through file descriptor 0 with raw read calls, retrying any call a signal
 * interrupts. read_stdin_line pulls one byte per call up to and including a newline, so later
 * readers of fd 0 still see the rest. read_stdin_bytes drains the input in 64 KiB chunks and keeps
 * what arrived before a failing read. read_stdin_all adds UTF-8 validation and turns errno into a
 * message.
 */
#include "util/stdin.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/utf8.hpp"

namespace quarn {

std::expected<StdinLine, std::string> read_stdin_line() {
    // One byte at a time so that nothing past the line end is taken from stdin.
    StdinLine line;
    for (;;) {
        char c;
        const ssize_t n = ::read(0, &c, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        // End of input sets at_end; the text is empty if nothing came, or holds a last line that
        // had no newline.
        if (n == 0) {
            line.at_end = true;
            break;
        }
        line.text.push_back(c);
        if (c == '\n') break;
    }
    // Validity is checked only after the whole line is consumed, so an invalid line is still gone
    // from stdin.
    if (!is_valid_utf8(line.text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return line;
}

StdinBytes read_stdin_bytes() {
    StdinBytes in;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The loop stops at the first failure, and the bytes read before it stay in text.
            in.error = errno;
            break;
        }
        if (n == 0) break;
        in.text.append(buf, static_cast<std::size_t>(n));
    }
    return in;
}

std::expected<std::string, std::string> read_stdin_all() {
    StdinBytes in = read_stdin_bytes();
    if (in.error != 0) return std::unexpected(std::string(std::strerror(in.error)));
    if (!is_valid_utf8(in.text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return std::move(in.text);
}

}  // namespace quarn
