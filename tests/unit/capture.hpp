// Test helper: what a piece of code writes to stdout through the output layer.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "out.hpp"
#include "util/file.hpp"

namespace quarn {

// Runs `body` with stdout sent to a temporary file and returns what it wrote.
template <typename F>
std::string capture_stdout(F&& body) {
    char name[] = "/tmp/quarn-unit-stdout-XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    const int saved = ::dup(1);
    ::dup2(fd, 1);
    body();
    out::flush_stdout();
    ::dup2(saved, 1);
    ::close(saved);
    ::close(fd);
    auto text = read_file(name);
    ::unlink(name);
    return text ? *text : std::string();
}

}  // namespace quarn
