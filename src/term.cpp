#include "term.hpp"

#include <unistd.h>

namespace quarn {

std::optional<SavedTerminal> enable_raw_mode(int fd) {
    if (isatty(fd) != 1) return std::nullopt;
    SavedTerminal saved{fd, {}};
    if (tcgetattr(fd, &saved.settings) != 0) return std::nullopt;
    termios raw = saved.settings;
    cfmakeraw(&raw);
    if (tcsetattr(fd, TCSANOW, &raw) != 0) {
        // Part of the change may have been applied: put the whole of it back.
        (void)tcsetattr(fd, TCSANOW, &saved.settings);
        return std::nullopt;
    }
    return saved;
}

void restore_terminal(const SavedTerminal& saved) { (void)tcsetattr(saved.fd, TCSANOW, &saved.settings); }

}  // namespace quarn
