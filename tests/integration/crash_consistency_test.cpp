// The app may be killed at any moment, also while it saves. A child saves
// settings.json, state.json and chat.json in a loop through the app's own
// writers and is killed with SIGKILL at random moments, hundreds of times;
// after each kill every file must be the content of the last save reported
// or of the one in flight: complete, valid for its reader, never older,
// never torn or empty. The next child loads the files the way the app's
// setup step does and must get exactly those contents, never a ".tmp" left
// by the kill, and must never move a file aside as invalid.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "base/utf8.h"
#include "core/runtime_state.h"
#include "core/settings.h"
#include "crash_consistency_values.h"
#include "platform/posix/files.h"
#include "platform/posix/spawn.h"
#include "support/temp_dir.h"

namespace {

using namespace kiv;
namespace fs = std::filesystem;
namespace posix = kiv::platform::posix;
namespace crash = kiv::test::crash;
using Clock = std::chrono::steady_clock;

constexpr int wanted_kills = 400;
constexpr auto time_budget = std::chrono::seconds(20);

// What is known of one file between kills.
struct Track {
    const char* name;
    fs::path path;
    std::uint64_t on_disk = 0; // the round found after the last kill; 0: never written
    std::uint64_t reported = 0;
    int found_tmp = 0;
};

std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return out;
        }
    }
}

// The round of the file's content as its reader reads it, or a failure
// that says what is wrong with it.
base::Result<std::uint64_t> round_on_disk(const Track& t) {
    const std::string bytes = test::read_text(t.path);
    if (bytes.empty()) {
        return base::fail("empty");
    }
    if (!base::is_valid_utf8(bytes)) {
        return base::fail("not UTF-8");
    }
    std::optional<std::uint64_t> round;
    std::string error;
    const std::string name = t.name;
    if (name == "settings") {
        auto v = core::parse_settings(bytes);
        v ? (void)(round = crash::round_of(*v)) : (void)(error = v.error());
    } else if (name == "state") {
        auto v = core::parse_runtime_state(bytes);
        v ? (void)(round = crash::round_of(*v)) : (void)(error = v.error());
    } else {
        auto v = core::parse_chat_settings(bytes);
        v ? (void)(round = crash::round_of(*v)) : (void)(error = v.error());
    }
    if (!error.empty()) {
        return base::fail("refused by its reader: " + error);
    }
    if (!round) {
        return base::fail("mixed or partial values: " + bytes.substr(0, 200));
    }
    return *round;
}

} // namespace

TEST(CrashConsistency, FilesSurviveSigkillAtAnyMoment) {
    test::TempDir dir;
    const fs::path data = dir / "data";
    Track tracks[] = {{"settings", data / "settings.json"},
                      {"state", data / "state.json"},
                      {"chat", data / "chat.json"}};

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // From before the child has loaded anything to well into its saves.
    std::uniform_int_distribution<int> moment_us(0, 25000);

    int kills = 0;
    int killed_while_loading = 0;
    const auto end = Clock::now() + time_budget;
    while (kills < wanted_kills && Clock::now() < end) {
        posix::SpawnOptions options;
        options.program = KIV_CRASH_CHILD;
        options.args = {data.string()};
        options.env = {{"HOME", dir.path().string()}};
        options.out = posix::Stdio::piped();
        options.err = posix::Stdio::inherited();
        auto child = posix::spawn(options);
        ASSERT_TRUE(child.ok()) << child.error();
        posix::UniqueFd out = (*child)->take_stdout();

        std::this_thread::sleep_for(std::chrono::microseconds(moment_us(rng)));
        ASSERT_TRUE((*child)->kill(SIGKILL).ok());
        auto status = (*child)->wait();
        ASSERT_TRUE(status.ok()) << status.error();
        const std::string said = read_all(out.get());
        ++kills;
        // A child that ended by itself found something wrong.
        ASSERT_EQ(posix::term_signal_of(*status), std::optional<int>(SIGKILL))
            << "kill " << kills << ": the child ended by itself:\n"
            << said;

        std::istringstream lines(said);
        std::string word;
        bool loaded = false;
        while (lines >> word) {
            if (word == "loaded") {
                // The loader read the files themselves, as the last check
                // found them.
                std::uint64_t rounds[3];
                lines >> rounds[0] >> rounds[1] >> rounds[2];
                for (int i = 0; i < 3; ++i) {
                    EXPECT_EQ(rounds[i], tracks[i].on_disk)
                        << "kill " << kills << ": " << tracks[i].name << " loaded from elsewhere";
                }
                loaded = true;
                continue;
            }
            ASSERT_NE(word, "bad") << "kill " << kills << ": " << said;
            std::uint64_t round = 0;
            lines >> round;
            for (Track& t : tracks) {
                if (word == t.name) {
                    t.reported = round;
                }
            }
        }
        killed_while_loading += loaded ? 0 : 1;

        for (Track& t : tracks) {
            SCOPED_TRACE(std::string(t.name) + " after kill " + std::to_string(kills));
            // The save in flight may have been renamed into place before
            // the child could report it; nothing older may come back.
            const std::uint64_t last = std::max(t.on_disk, t.reported);
            if (fs::exists(posix::with_suffix(t.path, ".tmp"))) {
                ++t.found_tmp;
            }
            if (!fs::exists(t.path)) {
                ASSERT_EQ(last, 0u) << "the file is gone";
                ASSERT_LE(t.reported, 0u);
                continue;
            }
            auto round = round_on_disk(t);
            ASSERT_TRUE(round.ok()) << round.error();
            ASSERT_GE(*round, last) << "an older content came back";
            ASSERT_LE(*round, last + 1) << "a content from the future";
            t.on_disk = *round;
            t.reported = 0;
        }
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(data, ec)) {
            ASSERT_NE(entry.path().extension(), ".bad") << entry.path();
        }
    }

    std::printf("crash consistency: %d kills (%d before the files were loaded); last rounds "
                "settings %llu, state %llu, chat %llu; a .tmp was left after %d, %d and %d kills\n",
                kills, killed_while_loading, static_cast<unsigned long long>(tracks[0].on_disk),
                static_cast<unsigned long long>(tracks[1].on_disk),
                static_cast<unsigned long long>(tracks[2].on_disk), tracks[0].found_tmp,
                tracks[1].found_tmp, tracks[2].found_tmp);
    // Hundreds of kills, and the saves got somewhere between them.
    EXPECT_GE(kills, 200);
    for (const Track& t : tracks) {
        EXPECT_GT(t.on_disk, 0u) << t.name;
    }
}
