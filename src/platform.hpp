// The few operating-system differences, behind one header.
#pragma once

#include <string>
#include <optional>

namespace quarn::platform {

// The system URL opener: "open" on macOS, "xdg-open" elsewhere.
const char* url_opener();

// This executable's own path.
std::optional<std::string> self_exe_path();

// Flushes a file's data to stable storage (F_FULLFSYNC where it exists). 0 or errno.
int full_sync(int fd);

// "macos arm64", "linux x86_64", …
std::string client_info();

}  // namespace quarn::platform
