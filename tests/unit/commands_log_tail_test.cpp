// The tail of the app log on real files: line ends, the UTF-8 rule, reads
// across the 8 KiB buffer, a log that has just been rotated, and a huge file
// at the log's path, of which only the end is read.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "commands/log_tail.h"
#include "core/logger.h"
#include "platform/posix/unique_fd.h"
#include "support/temp_dir.h"

namespace kiv::commands {
namespace {

using Lines = std::vector<std::string>;

// What this process has read from files so far, or none where the kernel
// does not count it.
std::optional<std::uint64_t> bytes_read_so_far() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") {
            return value;
        }
    }
    return std::nullopt;
}

TEST(LogTail, LineRules) {
    test::TempDir dir;
    const auto file = dir / "app.log";
    EXPECT_EQ(read_tail_lines(file, 40), Lines{}); // no file yet

    struct Case {
        std::string content;
        std::size_t count;
        Lines lines;
    };
    const std::vector<Case> cases = {
        {"", 40, {}},
        {"a\n", 40, {"a"}},
        {"a", 40, {"a"}},
        {"a\r\nb\n\nc", 40, {"a", "b", "", "c"}},
        {"a\rb\n", 40, {"a\rb"}},     // a lone carriage return is text
        {"a\nb\r", 40, {"a", "b\r"}}, // the last line has no line end to strip
        {"1\n2\n3\n4\n", 2, {"3", "4"}},
        {"1\n2\n", 0, {}},
        // Reading stops at the first line that is not UTF-8.
        {"1\n2\n\xff\n4\n", 40, {"1", "2"}},
        {"1\n2\n3\xc3\n4\n", 1, {"2"}},
    };
    for (const Case& c : cases) {
        test::write_text(file, c.content);
        EXPECT_EQ(read_tail_lines(file, c.count), c.lines) << c.content;
    }

    // The 10th of 12 lines is not UTF-8: the 9 before it.
    std::string twelve;
    for (int i = 1; i <= 12; ++i) {
        twelve += i == 10 ? std::string("bad \xfe") : "line " + std::to_string(i);
        twelve += '\n';
    }
    test::write_text(file, twelve);
    const Lines nine = read_tail_lines(file, 40);
    ASSERT_EQ(nine.size(), 9u);
    EXPECT_EQ(nine.back(), "line 9");

    // A folder where the file is expected cannot be read: no lines.
    EXPECT_EQ(read_tail_lines(dir.path(), 40), Lines{});
}

TEST(LogTail, LinesAndCharactersAcrossTheReadBuffer) {
    test::TempDir dir;
    const auto file = dir / "app.log";
    // 2-byte characters in lines of odd length, so reads of 8 KiB cut
    // through lines and through characters.
    std::string content;
    Lines written;
    for (int i = 0; i < 700; ++i) {
        std::string line = std::to_string(i) + " ";
        for (int k = 0; k < 17 + i % 5; ++k) {
            line += "\xc3\xa9";
        }
        written.push_back(line);
        content += line + (i % 2 ? "\r\n" : "\n");
    }
    ASSERT_GT(content.size(), 3 * 8192u);
    test::write_text(file, content);
    EXPECT_EQ(read_tail_lines(file, 1000), written);
    EXPECT_EQ(read_tail_lines(file, 500), Lines(written.end() - 500, written.end()));
}

TEST(LogTail, AFirstLineThatStartsBeforeTheWindowIsNotShown) {
    test::TempDir dir;
    const auto file = dir / "app.log";
    test::write_text(file, "aaaa\nbbbb\ncccc\n"); // 15 bytes
    // The window is the last `window` bytes.
    const std::vector<std::pair<std::uint64_t, Lines>> cases = {
        {4, {}},                // "ccc\n": the end of a line alone
        {5, {"cccc"}},          // "cccc\n", right after a line feed
        {9, {"cccc"}},          // "bbb\ncccc\n"
        {10, {"bbbb", "cccc"}}, // "bbbb\ncccc\n"
        {13, {"bbbb", "cccc"}}, // "aa\nbbbb\ncccc\n"
        // "aaa\nbbbb\ncccc\n": the one byte before it starts the file, so
        // that line is whole.
        {14, {"aaaa", "bbbb", "cccc"}},
        {15, {"aaaa", "bbbb", "cccc"}},
    };
    for (const auto& [window, lines] : cases) {
        EXPECT_EQ(read_tail_lines(file, 40, window), lines) << window;
    }
}

// Whatever lands at app.log is read no further back than the window: a
// file of 3 GiB (sparse, so it costs no disk) gives its last lines, and
// its start, which would end the reading, is never reached.
TEST(LogTail, AHugeLogIsReadOnlyAtItsEnd) {
    test::TempDir dir;
    core::Logger logger(dir / "app.log");
    const std::uint64_t huge = std::uint64_t{3} << 30;
    std::string end = "the end of a line whose start lies far back\n";
    for (int i = 0; i < 600; ++i) {
        end += "line " + std::to_string(i) + "\n";
    }
    {
        platform::posix::UniqueFd fd(
            ::open(logger.path().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);
        const std::string start = "\xff not UTF-8\n";
        ASSERT_EQ(::pwrite(fd.get(), start.data(), start.size(), 0),
                  static_cast<ssize_t>(start.size()));
        ASSERT_EQ(::pwrite(fd.get(), end.data(), end.size(), static_cast<off_t>(huge)),
                  static_cast<ssize_t>(end.size()));
    }
    Lines written;
    for (int i = 0; i < 600; ++i) {
        written.push_back("line " + std::to_string(i));
    }

    const auto before = bytes_read_so_far();
    EXPECT_EQ(read_log_tail(logger, 500), Lines(written.end() - 500, written.end()));
    const auto after = bytes_read_so_far();
    if (before && after) {
        EXPECT_LE(*after - *before, 2 * log_tail_window);
    }
    // All it holds: the line that the window cuts (a long run of zero bytes
    // before its text) is not one of them.
    EXPECT_EQ(read_tail_lines(logger.path(), 1000), written);
}

TEST(LogTail, ARotatedLogShowsOnlyTheLinesSinceTheRotation) {
    test::TempDir dir;
    core::Logger logger(dir / "logs" / "app.log", 300);
    logger.set_wall_clock([] { return std::int64_t{0}; });
    int n = 0;
    while (!std::filesystem::exists(logger.rotated_path())) {
        logger.log_line("before " + std::to_string(++n));
        ASSERT_LT(n, 100);
    }
    // The line that found the cap reached went to the new file.
    logger.log_line("after 1");
    const Lines tail = read_log_tail(logger, 40);
    ASSERT_EQ(tail.size(), 2u);
    EXPECT_TRUE(tail[0].ends_with(" before " + std::to_string(n))) << tail[0];
    EXPECT_TRUE(tail[1].ends_with(" after 1")) << tail[1];
    // The rotated file holds the rest and is not read.
    EXPECT_FALSE(read_tail_lines(logger.rotated_path(), 40).empty());
}

} // namespace
} // namespace kiv::commands
