#include "util/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace quarn {
namespace {

// A FIFO, a directory and a device beside a regular file, in a fresh directory.
class RegularFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = make_temp_dir("quarn-file");
        fifo_ = (dir_ / "fifo").string();
        ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
        std::filesystem::create_directory(dir_ / "dir");
        std::ofstream(dir_ / "file") << "old content, longer than the new";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Runs `op`; if it is still waiting on the FIFO after a while, fails and frees it by
    // opening both ends.
    template <class Op>
    auto without_waiting(Op op) {
        auto result = std::async(std::launch::async, op);
        if (result.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
            ADD_FAILURE() << "waited on the FIFO";
            const int r = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
            const int w = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
            ::close(w);
            auto value = result.get();
            ::close(r);
            return value;
        }
        return result.get();
    }

    std::filesystem::path dir_;
    std::string fifo_;
};

TEST_F(RegularFiles, OnlyRegularFilesAreReadOrWritten) {
    for (const std::string& path : {fifo_, (dir_ / "dir").string(), std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        const auto read = without_waiting([&] { return read_file(path); });
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), kNotRegularFile);
    }
    for (const std::string& path : {fifo_, std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        const auto written = without_waiting([&] { return write_file_in_place(path, "x", 0600); });
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), kNotRegularFile);
    }
    // With a reader waiting on the FIFO, nothing is written to it either.
    const int reader = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const auto written = write_file_in_place(fifo_, "x", 0600);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), kNotRegularFile);
    char c;
    EXPECT_EQ(::read(reader, &c, 1), 0);
    ::close(reader);

    const std::string file = (dir_ / "file").string();
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    ASSERT_TRUE(write_file_in_place(file, "new", 0600));
    unsigned mode = 0;
    EXPECT_EQ(read_file(file, &mode), "new");
    EXPECT_EQ(mode, 0640u);  // an existing file keeps its mode
}

TEST_F(RegularFiles, ABoundedReadStopsAtItsBound) {
    const std::string file = (dir_ / "file").string();
    ASSERT_TRUE(write_file_in_place(file, "12345", 0600));
    EXPECT_EQ(read_file(file, nullptr, 5), "12345");
    EXPECT_EQ(read_file(file, nullptr, 4).error(), kFileTooLarge);
    EXPECT_EQ(read_file(file, nullptr, 0).error(), kFileTooLarge);
#if defined(__linux__)
    // A file whose size says nothing of its content: the bound holds for the bytes read.
    EXPECT_EQ(read_file("/proc/self/status", nullptr, 8).error(), kFileTooLarge);
#endif
    // Never the whole of a huge file: a sparse terabyte ends at once.
    const std::string huge = (dir_ / "huge").string();
    std::ofstream(huge).close();
    ASSERT_EQ(::truncate(huge.c_str(), off_t{1} << 40), 0);
    EXPECT_EQ(read_file(huge, nullptr, 1 << 20).error(), kFileTooLarge);
}

// Pipes, FIFOs and devices are read to their end under the bound; only a directory is refused,
// and neither an absent writer nor an endless device holds the read up.
TEST_F(RegularFiles, AStreamReadTakesAnyFileButADirectory) {
    using namespace std::chrono_literals;
    const std::string file = (dir_ / "file").string();
    ASSERT_TRUE(write_file_in_place(file, "12345", 0600));
    EXPECT_EQ(read_stream(file, 5, 0ms), "12345");
    EXPECT_EQ(read_stream(file, 4, 0ms).error(), kFileTooLarge);
    EXPECT_EQ(read_stream((dir_ / "dir").string(), 5, 0ms).error(), std::strerror(EISDIR));
    EXPECT_EQ(read_stream("/dev/null", 5, 0ms), "");
    EXPECT_EQ(without_waiting([&] { return read_stream("/dev/zero", 1 << 20, 0ms); }).error(), kFileTooLarge);

    // No writer: the wait ends.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(without_waiting([&] { return read_stream(fifo_, 5, 50ms); }).error(), kNothingWritten);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);

    // A writer that comes within the wait is read to its end, in as many pieces as it writes.
    for (const std::size_t bound : {std::size_t{6}, std::size_t{5}}) {
        SCOPED_TRACE(bound);
        auto writer = std::async(std::launch::async, [&] {
            std::this_thread::sleep_for(20ms);
            int fd = -1;
            while ((fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK)) < 0) std::this_thread::sleep_for(1ms);
            const bool wrote = ::write(fd, "abc", 3) == 3;
            std::this_thread::sleep_for(20ms);
            const bool more = ::write(fd, "def", 3) == 3;
            ::close(fd);
            return wrote && more;
        });
        const auto read = without_waiting([&] { return read_stream(fifo_, bound, 5s); });
        EXPECT_TRUE(writer.get());
        if (bound == 6) {
            EXPECT_EQ(read, "abcdef");
        } else {
            EXPECT_EQ(read.error(), kFileTooLarge);
        }
    }
}

}  // namespace
}  // namespace quarn
