/*
 * Checks the app log: its line format, its copy on stderr, its rotation by size, its recovery when
 * the file or folder is gone, and the escaping that keeps one event on one line. Stderr is
 * captured around the logging, both to compare it and to keep the test output quiet. Where the
 * clock is not fixed, the tests cut off or pattern-match the time stamp.
 */
#include <cstdlib>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "base/text.h"
#include "core/logger.h"
#include "support/temp_dir.h"

using namespace kiv::core;
using kiv::test::read_text;
using kiv::test::TempDir;
using kiv::test::write_text;

namespace {
// Stamps are written in local time, so the zone is pinned before a test compares them. TZ belongs
// to the whole process and stays set after the object is gone.
struct FixedZone {
    FixedZone() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};
} // namespace

TEST(AppLog, LineFormatAndEcho) {
    FixedZone utc;
    TempDir dir;
    Logger log(dir / "logs" / "app.log");
    log.set_wall_clock([] { return std::int64_t{1772355907}; }); // 2026-03-01 09:05:07 UTC
    testing::internal::CaptureStderr();
    log.log_text("hub: started");
    // log_line escapes the newline as a backslash and an n, so the text still takes one line.
    log.log_line("two\nlines");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_text(log.path()),
              "2026-03-01 09:05:07 hub: started\n2026-03-01 09:05:07 two\\nlines\n");
    EXPECT_EQ(
        err,
        "kiv-app: 2026-03-01 09:05:07 hub: started\nkiv-app: 2026-03-01 09:05:07 two\\nlines\n");

    // A clock before 1970 counts as 0.
    log.set_wall_clock([] { return std::int64_t{-5}; });
    testing::internal::CaptureStderr();
    log.log_text("early");
    testing::internal::GetCapturedStderr();
    EXPECT_NE(read_text(log.path()).find("1970-01-01 00:00:00 early\n"), std::string::npos);
}

TEST(AppLog, RotatesAtTheCapBeforeTheNextLine) {
    TempDir dir;
    const auto path = dir / "app.log";
    Logger log(path);
    testing::internal::CaptureStderr();

    // One byte under the cap of 262144, so the next line still goes into this file and carries it
    // past the cap. The size is checked before a line is written, and the line is not split.
    write_text(path, std::string(262143, 'x'));
    log.log_text("below the cap");
    EXPECT_FALSE(std::filesystem::exists(log.rotated_path()));
    EXPECT_GT(std::filesystem::file_size(path), 262144u);

    // Exactly at the cap the file is moved away first. The older rotated file is replaced, so just
    // one earlier generation is kept.
    write_text(path, std::string(262144, 'y'));
    write_text(log.rotated_path(), "older generation");
    log.log_text("at the cap");
    EXPECT_EQ(std::filesystem::file_size(log.rotated_path()), 262144u) << "app.log.1 replaced";
    const std::string fresh = read_text(path);
    // The stamp and the space after it take 20 characters: 10 for the date, 1 space, 8 for the
    // time, 1 space.
    EXPECT_EQ(fresh.substr(20), "at the cap\n");
    testing::internal::GetCapturedStderr();
}

TEST(AppLog, SurvivesAMissingOrBlockedFile) {
    TempDir dir;
    Logger log(dir / "gone" / "app.log");
    testing::internal::CaptureStderr();
    log.log_text("first");
    // The folder vanishes between two lines of the same Logger, so the second write has to create
    // it again.
    std::filesystem::remove_all(dir / "gone");
    log.log_text("second");
    EXPECT_NE(read_text(log.path()).find("second"), std::string::npos) << "folder re-created";

    // A folder where the log file should be: the line still reaches stderr.
    Logger blocked(dir / "blocked");
    std::filesystem::create_directories(dir / "blocked");
    blocked.log_text("still echoed");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" still echoed\n"), std::string::npos);
    EXPECT_EQ(err.rfind("kiv-app: ", 0), 0u);
}

TEST(AppLog, ManyThreadsWriteWholeLines) {
    TempDir dir;
    // A line is at most 59 bytes, so a file rotates after about 70 of them. The 1600 lines
    // therefore pass through many rotations, and the two files left hold just the newest.
    Logger log(dir / "app.log", 4096); // small cap: rotations happen mid-run
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                log.log_line("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                             std::string(20, static_cast<char>('a' + t)));
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // The group takes one letter and the back-reference 19 more of the same, so text mixed in from
    // another thread breaks the match.
    const std::regex line(
        R"(kiv-app: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d thread (\d) line \d+ ([a-h])\2{19})");
    std::size_t count = 0;
    for (auto l : kiv::base::split_lines(err)) {
        std::cmatch m;
        ASSERT_TRUE(std::regex_match(l.begin(), l.end(), m, line)) << std::string(l);
        // Ties the letter to the thread number: thread 3 must have written d.
        EXPECT_EQ(m[2].str()[0], 'a' + (m[1].str()[0] - '0'));
        ++count;
    }
    // 8 threads times 200 lines. The count is taken from stderr, because rotation drops older
    // lines from the files.
    EXPECT_EQ(count, 1600u);
    for (const auto& p : {log.path(), log.rotated_path()}) {
        const std::string text = read_text(p);
        for (auto l : kiv::base::split_lines(text)) {
            EXPECT_TRUE(std::regex_match(std::string(l),
                                         std::regex(R"(\d{4}-.* thread \d line \d+ [a-h]{20})")))
                << std::string(l);
        }
    }
}

TEST(AppLog, OutsideTextStaysOnOneLine) {
    struct Case {
        std::string in;
        std::string out;
    };
    // A backslash already in the text is not doubled. The string with a nul is built with its
    // length, 22, since it would otherwise end at the nul. The separators are split into several
    // literals because a hex escape would swallow a following letter such as b.
    const Case cases[] = {
        {"plain text, kept as it is: \\n stays", "plain text, kept as it is: \\n stays"},
        {"1.2.3\n2026-03-01 09:05:07 update: installed",
         "1.2.3\\n2026-03-01 09:05:07 update: installed"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {std::string("nul\0bel\x07 esc\x1b[31m del\x7f", 22),
         "nul\\x00bel\\x07 esc\\x1B[31m del\\x7F"},
        // C1 next line, line and paragraph separators, bidi override and isolate, marks.
        {"a\xC2\x85"
         "b\xE2\x80\xA8"
         "c\xE2\x80\xA9"
         "d",
         "a\\u{0085}b\\u{2028}c\\u{2029}d"},
        {"evil\xE2\x80\xAEtxt.exe \xE2\x81\xA6x\xE2\x81\xA9 \xE2\x80\x8F\xD8\x9C",
         "evil\\u{202E}txt.exe \\u{2066}x\\u{2069} \\u{200F}\\u{061C}"},
        // Other text from outside is kept; bytes that are not UTF-8 are replaced.
        {"Türkçe yol /ev/kullanıcı — ✓", "Türkçe yol /ev/kullanıcı — ✓"},
        {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(escape_log_text(c.in), c.out);
    }

    // Through the log: one event, one line, in the file and on stderr.
    TempDir dir;
    Logger log(dir / "app.log");
    testing::internal::CaptureStderr();
    log.log_line("update: manifest version 9.9\n2026-01-01 00:00:00 update: installed 9.9");
    const std::string err = testing::internal::GetCapturedStderr();
    // The forged second stamp must not start a line of its own.
    EXPECT_EQ(kiv::base::split_lines(read_text(log.path())).size(), 1u) << read_text(log.path());
    EXPECT_EQ(kiv::base::split_lines(err).size(), 1u) << err;
}
