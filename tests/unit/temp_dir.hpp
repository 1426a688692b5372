// Test helper: a fresh directory of a test's own.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace quarn {

// Makes a new, private (0700) directory under the temporary directory, its name starting with
// `prefix`, and returns its path; the caller removes it. Throws when none can be made, which
// fails the test before its body runs.
inline std::filesystem::path make_temp_dir(const std::string& prefix) {
    std::string name = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(name.data()) == nullptr) {
        throw std::filesystem::filesystem_error("mkdtemp", name, std::error_code(errno, std::generic_category()));
    }
    return name;
}

}  // namespace quarn
