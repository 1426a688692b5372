// Raw terminal mode for the VM console, and putting back the settings it replaced.
#pragma once

#include <optional>

#include <termios.h>

namespace quarn {

struct SavedTerminal {
    int fd = 0;
    termios settings{};
};

// Only when `fd` is a terminal whose attributes can be read: saves them and applies the
// system's raw preset (no echo, no line editing, no signal keys, eight-bit bytes) at once.
// Otherwise nothing changes and nothing is returned.
std::optional<SavedTerminal> enable_raw_mode(int fd);

// Applies the saved settings at once; errors are ignored (the terminal may be gone).
void restore_terminal(const SavedTerminal& saved);

}  // namespace quarn
