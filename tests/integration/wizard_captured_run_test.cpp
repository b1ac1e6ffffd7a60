/*
 * Runs real /bin/sh children through run_captured() and checks what comes back: the exit code or
 * signal with both output streams, or an error text when the child could not start, ran past its
 * time limit or wrote too much. Most scripts are built by one helper that gives them a small fixed
 * environment. Tests about leftover processes have the script write a pid to a file, then poll
 * until that process no longer exists.
 */
#include <signal.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "core/hub_records.h"
#include "hub/captured.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace kiv::hub {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

core::CommandSpec shell(const std::string& script, const fs::path& cwd = "/") {
    core::CommandSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", script};
    spec.cwd = cwd;
    spec.env = {{"PATH", "/usr/bin:/bin"}};
    return spec;
}

// Signal 0 delivers nothing and just checks that the process exists. ESRCH is required because
// another error, such as EPERM, would mean that the process is still there.
bool process_gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// The file holds the output of `echo $!`; stol() stops at the newline after the digits and throws
// if there are none.
pid_t read_pid(const fs::path& file) {
    return static_cast<pid_t>(std::stol(test::read_text(file)));
}

TEST(RunCaptured, ReturnsEveryEndingAsOutput) {
    struct Case {
        const char* script;
        std::optional<int> code;
        std::optional<int> signal;
        std::string out;
        std::string err;
    };
    // A child has either an exit code or a signal, not both. The shell that sends itself SIGTERM
    // shows that text written before the signal is still captured.
    const Case cases[] = {
        {"printf 'kiv-core 1\\n'", 0, std::nullopt, "kiv-core 1\n", ""},
        {"echo out; echo err >&2; exit 3", 3, std::nullopt, "out\n", "err\n"},
        {"exit 255", 255, std::nullopt, "", ""},
        {"printf partial; kill -TERM $$", std::nullopt, SIGTERM, "partial", ""},
        // Input is the null device: reading it ends at once.
        {"cat; echo done", 0, std::nullopt, "done\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        auto run = run_captured(shell(c.script), 30s);
        ASSERT_TRUE(run) << run.error();
        EXPECT_EQ(run->exit_code(), c.code);
        EXPECT_EQ(run->signal(), c.signal);
        EXPECT_EQ(run->out, c.out);
        EXPECT_EQ(run->err, c.err);
    }
}

TEST(RunCaptured, GivesTheChildExactlyItsEnvironmentFolderAndGroup) {
    test::TempDir dir;
    core::CommandSpec spec =
        shell("pwd; env | sort; ps -o pgid= -p $$ | tr -d ' '; echo $$", dir.path());
    spec.env["KIV_HOME"] = "/x y";
    auto run = run_captured(spec, 30s);
    ASSERT_TRUE(run) << run.error();
    std::vector<std::string> lines;
    std::string line;
    for (char ch : run->out) {
        if (ch == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += ch;
        }
    }
    ASSERT_GE(lines.size(), 3u) << run->out;
    // The temporary folder may be reached through a symbolic link, so the expected side is
    // resolved first.
    EXPECT_EQ(fs::path(lines[0]), fs::canonical(dir.path()));
    // The shell adds PWD (and may add SHLVL and _); nothing of the test's own.
    for (std::size_t i = 1; i + 2 < lines.size(); ++i) {
        const std::string name = lines[i].substr(0, lines[i].find('='));
        EXPECT_TRUE(name == "PATH" || name == "KIV_HOME" || name == "PWD" || name == "SHLVL" ||
                    name == "_")
            << lines[i];
    }
    EXPECT_NE(run->out.find("KIV_HOME=/x y\n"), std::string::npos);
    // Its own process group, whose id is its pid.
    EXPECT_EQ(lines[lines.size() - 2], lines.back());
}

TEST(RunCaptured, CapturesLargeOutputOnBothPipesWithoutStalling) {
    // 1 MiB (the cap) on each stream, written alternately in chunks larger
    // than a pipe.
    const std::string script = "i=0; while [ $i -lt 16 ]; do head -c 65536 /dev/zero | tr '\\0' o; "
                               "head -c 65536 /dev/zero | tr '\\0' e >&2; i=$((i+1)); done";
    auto run = run_captured(shell(script), 120s);
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->success());
    // 16 * 65536 is 1048576 bytes, so output of exactly the cap still succeeds; the failure begins
    // beyond it.
    EXPECT_EQ(run->out, std::string(16 * 65536, 'o'));
    EXPECT_EQ(run->err, std::string(16 * 65536, 'e'));
}

TEST(RunCaptured, KillsAHangingChildAndItsGroupAtTheLimit) {
    test::TempDir dir;
    // A run that hits its limit returns an error and no output, so the pid has to travel through a
    // file.
    const fs::path pidfile = dir / "grandchild.pid";
    // The child starts a grandchild in its group, reports it, then hangs.
    const std::string script =
        "sleep 300 & echo $! > '" + pidfile.string() + "'; echo started; sleep 300";
    const auto began = std::chrono::steady_clock::now();
    auto run = run_captured(shell(script), 2500ms);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(run);
    // The message gives whole seconds rounded down, so a limit of 2500 ms reads as 2 s, while the
    // time measured below must still reach the full limit.
    EXPECT_EQ(run.error(), "`/bin/sh -c " + script + "` did not finish within 2 s.");
    EXPECT_GE(took, 2500ms);
    ASSERT_TRUE(fs::exists(pidfile));
    const pid_t grandchild = read_pid(pidfile);
    // Polls because a killed grandchild keeps its pid until its new parent has reaped it, which
    // can be after run_captured() returned.
    EXPECT_TRUE(test::wait_until([&] { return process_gone(grandchild); }))
        << "the grandchild survived";
}

TEST(RunCaptured, AnswersWhenTheChildEndsThoughAGrandchildHoldsThePipes) {
    test::TempDir dir;
    const fs::path pidfile = dir / "holder.pid";
    // The child answers and exits at once, but leaves a holder of its pipes
    // in its group: the answer counts, and the holder goes with the group.
    const std::string script = "sleep 300 & echo $! > '" + pidfile.string() + "'; echo answer";
    auto run = run_captured(shell(script), 60s);
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->success());
    EXPECT_EQ(run->out, "answer\n");
    const pid_t holder = read_pid(pidfile);
    EXPECT_TRUE(test::wait_until([&] { return process_gone(holder); }))
        << "the pipe holder survived";
}

TEST(RunCaptured, OutputPastTheCapIsAFailure) {
    // The child exits with 0 and its standard output is short, yet 2000000 bytes on the other
    // stream make the run fail, and the message names that stream.
    const std::string script = "head -c 2000000 /dev/zero >&2; echo kiv-core 1";
    auto run = run_captured(shell(script), 60s);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "`/bin/sh -c " + script +
                               "` failed: its standard error was longer than 1048576 bytes");
}

TEST(RunCaptured, ALimitTooLargeToRepresentWaitsWithoutOne) {
    // Adding this limit to the current time would overflow the clock's count, so a deadline cannot
    // be computed the usual way.
    auto run = run_captured(shell("echo fine"), std::chrono::nanoseconds::max());
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->out, "fine\n");
}

TEST(RunCaptured, SaysWhyAChildCouldNotStart) {
    test::TempDir dir;
    core::CommandSpec missing;
    missing.program = dir / "no-python";
    missing.args = {"-m", "kiv_core", "version"};
    missing.cwd = dir.path();
    auto run = run_captured(missing, 5s);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(),
              "`" + (dir / "no-python").string() +
                  " -m kiv_core version` could not start: No such file or directory (os error 2)");

    // A missing working folder gives the same error as a missing program, and the message names
    // the command rather than the folder.
    core::CommandSpec no_folder = shell("true", dir / "no-folder");
    auto in_nowhere = run_captured(no_folder, 5s);
    ASSERT_FALSE(in_nowhere);
    EXPECT_EQ(in_nowhere.error(),
              "`/bin/sh -c true` could not start: No such file or directory (os error 2)");
}

TEST(RunCaptured, RunsOnSeveralThreadsAtOnce) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes to its own element without a lock and no
    // element moves. A failed run stores its error text, which then shows up in the comparison
    // below.
    std::vector<std::string> outs(8);
    for (std::size_t i = 0; i < outs.size(); ++i) {
        threads.emplace_back([i, &outs] {
            auto run = run_captured(shell("sleep 0.2; echo " + std::to_string(i)), 60s);
            outs[i] = run ? run->out : run.error();
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (std::size_t i = 0; i < outs.size(); ++i) {
        EXPECT_EQ(outs[i], std::to_string(i) + "\n");
    }
}

} // namespace
} // namespace kiv::hub
