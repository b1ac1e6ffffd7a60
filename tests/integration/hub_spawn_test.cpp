/*
 * Starts real commands and checks from outside, through /proc, process ids, streams and exit
 * statuses, that each child got the surroundings it was given. SpawnOptions go either to spawn,
 * which returns a Child to wait for and signal, or to run_captured, which collects both output
 * streams up to a time limit. Two rules run through the tests: a captured run ends with the
 * command itself or at its limit, and a signal must not reach a process that merely inherited a
 * pid.
 */
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>

#include "base/text.h"
#include "platform/posix/captured_run.h"
#include "platform/posix/process_handle.h"
#include "platform/posix/spawn.h"
#include "support/reused_pid.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using namespace kiv::platform::posix;
using kiv::test::TempDir;
using namespace std::chrono_literals;

namespace {

SpawnOptions sh(const std::string& script) {
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", script};
    // The child gets only the variables listed here, so the shell needs a PATH to find ls, head,
    // cat and sleep.
    o.env = {{"PATH", "/usr/bin:/bin"}};
    return o;
}

// A failed start is recorded as a test failure and yields an empty result, so the caller can go on
// comparing.
CapturedRun run(const SpawnOptions& o, std::chrono::nanoseconds limit = 20s) {
    auto r = run_captured(o, limit);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : CapturedRun{};
}

} // namespace

TEST(Spawn, ClearedEnvironmentAndWorkingFolder) {
    TempDir dir;
    SpawnOptions env;
    env.program = "/usr/bin/env";
    env.env = {{"A", "1"}, {"B", "two words"}};
    // Compared with the whole output, so a single inherited variable would show.
    EXPECT_EQ(run(env).out, "A=1\nB=two words\n");

    SpawnOptions pwd;
    pwd.program = "/bin/pwd";
    pwd.cwd = dir.path();
    // The temporary folder may be reached through a link, while pwd prints the real path.
    EXPECT_EQ(run(pwd).out, std::filesystem::canonical(dir.path()).string() + "\n");
}

namespace {

// The signal numbers set in one of the masks of /proc/<pid>/status.
std::vector<int> mask_signals(const std::string& status, const std::string& field) {
    std::vector<int> out;
    for (auto line : kiv::base::split_lines(status)) {
        if (line.starts_with(field + ":")) {
            // The masks are written in hexadecimal; the added one skips the colon after the
            // field's name.
            const unsigned long long bits = std::stoull(
                std::string(kiv::base::trim(line.substr(field.size() + 1))), nullptr, 16);
            for (int sig = 1; sig <= 64; ++sig) {
                // Bit n - 1 stands for signal n: SIGTERM, 15, is bit 14, so a mask of 4000 gives
                // 15.
                if (bits & (1ULL << (sig - 1))) {
                    out.push_back(sig);
                }
            }
        }
    }
    return out;
}

} // namespace

TEST(Spawn, SignalMaskAndIgnoredSignalsAreReset) {
    // The app blocks signals for its signal thread and ignores SIGPIPE.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    // A blocked mask and ignored signals both survive exec, so without a reset in spawn the child
    // would start with them.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    struct sigaction ignore {
    }, old_pipe{}, old_hup{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_pipe);
    sigaction(SIGHUP, &ignore, &old_hup);

    const auto r = run(sh("cat /proc/self/status"));

    // Put back before the checks, so later tests in this process find the signals as they were.
    sigaction(SIGHUP, &old_hup, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_EQ(mask_signals(r.out, "SigBlk"), std::vector<int>{});
    // The C library's own real-time signals (32, 33) are not the app's to
    // reset; every standard signal is back to its default.
    for (int sig : mask_signals(r.out, "SigIgn")) {
        EXPECT_GE(sig, 32) << "signal " << sig << " still ignored";
    }
}

TEST(Spawn, DescriptorsFromThreeUpAreClosed) {
    // A descriptor opened without close-on-exec, as a library might.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    // $$ is the shell's own pid, so ls lists the shell's descriptors and not those it opens
    // itself.
    const std::string list = "ls /proc/$$/fd";
    EXPECT_EQ(run(sh(list)).out, "0\n1\n2\n");
    SpawnOptions with_extra = sh(list);
    // The parent's descriptor shows up in the child as 7; the rest from three up stay closed.
    with_extra.extra_fds = {{leaked, 7}};
    EXPECT_EQ(run(with_extra).out, "0\n1\n2\n7\n");
    ::close(leaked);
}

TEST(Spawn, OwnProcessGroupWhenAsked) {
    for (bool own : {false, true}) {
        SpawnOptions o = sh("sleep 30");
        o.new_process_group = own;
        auto child = spawn(o);
        ASSERT_TRUE(child.ok());
        const pid_t pid = (*child)->pid();
        // A group leader's group id is its own pid; otherwise the child stays in the group of the
        // test.
        EXPECT_EQ(::getpgid(pid), own ? pid : ::getpgrp());
        // Signals the one process, because in the first pass its group is the test's own.
        ASSERT_TRUE((*child)->kill(SIGKILL).ok());
        auto status = (*child)->wait();
        ASSERT_TRUE(status.ok());
        EXPECT_EQ(term_signal_of(*status), SIGKILL);
    }
}

TEST(Spawn, OwnSessionWhenAsked) {
    for (bool also_group : {false, true}) {
        SpawnOptions o = sh("sleep 30");
        // A new session makes the child leader of both session and group, so both ids equal its
        // pid with or without the group option. setsid fails in a process that already leads a
        // group, so the two options must not simply be applied one after the other.
        o.new_session = true;
        o.new_process_group = also_group;
        auto child = spawn(o);
        ASSERT_TRUE(child.ok()) << child.error();
        const pid_t pid = (*child)->pid();
        EXPECT_EQ(::getsid(pid), pid);
        EXPECT_EQ(::getpgid(pid), pid);
        ASSERT_TRUE((*child)->kill_group(SIGKILL).ok());
        ASSERT_TRUE((*child)->wait().ok());
    }
}

TEST(Spawn, StreamsToFilesAndPipes) {
    TempDir dir;
    // Neither logs nor deep exists yet, so the missing folders are created on the way.
    auto out = open_for_append(dir / "logs" / "deep" / "out.log");
    ASSERT_TRUE(out.ok());
    SpawnOptions o = sh("echo first; read line; echo \"got $line\"; echo err >&2");
    o.out = Stdio::from_fd(out->get());
    o.in = Stdio::piped();
    o.err = Stdio::piped();
    auto child = spawn(o);
    ASSERT_TRUE(child.ok());
    UniqueFd in = (*child)->take_stdin();
    UniqueFd err = (*child)->take_stderr();
    // The shell waits in read for this line, and writes to the error stream only afterwards.
    ASSERT_EQ(::write(in.get(), "hello\n", 6), 6);
    in.reset();
    // Zeroed, so the four bytes read below are followed by the end that std::string(buf) looks
    // for.
    char buf[64] = {};
    ASSERT_EQ(::read(err.get(), buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf), "err\n");
    auto status = (*child)->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(exit_code_of(*status), 0);
    EXPECT_EQ(kiv::test::read_text(dir / "logs" / "deep" / "out.log"), "first\ngot hello\n");

    // a file where the folder should be
    kiv::test::write_text(dir / "blocker", "x");
    EXPECT_FALSE(open_for_append(dir / "blocker" / "out.log").ok());
}

TEST(Spawn, ErrorsAreTheSystemsText) {
    SpawnOptions missing;
    missing.program = "/nowhere/python";
    auto r = spawn(missing);
    ASSERT_FALSE(r.ok());
    // A program that cannot be started is an error of spawn itself, not an exit code of some
    // child.
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");

    SpawnOptions bad_cwd = sh("true");
    // The shell exists, so this time the error comes from the folder, with the same system text.
    bad_cwd.cwd = "/nowhere/at/all";
    r = spawn(bad_cwd);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST(Child, StatusIsKeptAndNoSignalAfterCollection) {
    auto child = spawn(sh("exit 7"));
    ASSERT_TRUE(child.ok());
    auto& c = **child;
    // Polls until try_wait has collected the child; from then on the status is kept, and each way
    // of asking gives 7 again.
    ASSERT_TRUE(kiv::test::wait_until([&] {
        auto r = c.try_wait();
        return r.ok() && r->has_value();
    }));
    EXPECT_EQ(exit_code_of(*c.collected_status()), 7);
    EXPECT_EQ(exit_code_of(**c.try_wait()), 7);
    EXPECT_EQ(exit_code_of(*c.wait()), 7);
    // Once collected, the pid may belong to another process, so the child refuses to signal it.
    EXPECT_FALSE(c.kill(SIGTERM).ok());
    EXPECT_FALSE(c.kill_group(SIGTERM).ok());
}

TEST(Child, WaiterAndSignallerOnTwoThreads) {
    SpawnOptions o = sh("sleep 30");
    o.new_process_group = true;
    auto child = spawn(o);
    ASSERT_TRUE(child.ok());
    std::shared_ptr<Child> c(std::move(*child));
    std::optional<int> seen;
    // wait blocks here while the other thread uses the same Child. Were a lock held throughout the
    // wait, try_wait and kill_group below would hang until the sleep ended.
    std::thread waiter([&] {
        auto status = c->wait();
        if (status.ok()) {
            seen = *status;
        }
    });
    auto still = c->try_wait();
    ASSERT_TRUE(still.ok());
    EXPECT_FALSE(still->has_value());
    EXPECT_TRUE(c->kill_group(SIGTERM).ok());
    waiter.join();
    // Written by the waiter and read only after the join, so it needs no lock.
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(term_signal_of(*seen), SIGTERM);
}

TEST(RunCaptured, DrainsLargeOutputWhileWaiting) {
    // Far more than a pipe holds, on both streams.
    const auto r = run(sh("head -c 1048576 /dev/zero; head -c 300000 /dev/zero >&2; exit 3"));
    // If either stream were left unread, head would block on a full pipe and the run would end at
    // its limit.
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out.size(), 1048576u);
    EXPECT_EQ(r.err.size(), 300000u);
    EXPECT_EQ(exit_code_of(r.status), 3);
}

TEST(RunCaptured, AGrandchildHoldingThePipesDelaysNothing) {
    // The grandchild keeps both pipes open for longer than the limit; the
    // answer is complete when the command itself ends.
    const auto r = run(sh("sleep 60 & echo $!; echo answer; echo warn >&2"), 20s);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(exit_code_of(r.status), 0);
    const auto lines = kiv::base::split_lines(r.out);
    // The first line is the grandchild's pid from $!, used below to end the sleep that outlives
    // the command.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "answer");
    EXPECT_EQ(r.err, "warn\n");
    ::kill(std::stoi(std::string(lines[0])), SIGKILL);
}

TEST(RunCaptured, KilledAtTheLimit) {
    // exec puts sleep in the shell's place, so the kill hits the sleeper directly and leaves none
    // behind. What was written before the limit is kept.
    const auto r = run(sh("echo partial; exec sleep 30"), 300ms);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(term_signal_of(r.status), SIGKILL);
    EXPECT_EQ(r.out, "partial\n");

    SpawnOptions missing;
    missing.program = "/nowhere/python";
    // A command that never started is an error, not a run that timed out.
    auto failed = run_captured(missing, 1s);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
}

TEST(ProcessHandle, ASignalNeverReachesTheNextProcessWithThePid) {
    // With exec the sleeper keeps the pid that spawn returned.
    auto made = spawn(sh("exec sleep 600"));
    ASSERT_TRUE(made.ok()) << made.error();
    Child& first = **made;
    // Taken while the first process runs; the handle stays tied to that process, not to the
    // number.
    auto handle = ProcessHandle::open(first.pid());
    ASSERT_TRUE(handle.ok()) << handle.error();
    ASSERT_TRUE(handle->has_value());
    ASSERT_TRUE(first.kill(SIGKILL).ok());
    // Collecting the status is what frees the pid to be given out again.
    ASSERT_TRUE(first.wait().ok());
    // No process with that pid is an empty value, not an error.
    EXPECT_FALSE(ProcessHandle::open(first.pid())->has_value());

    // The pid goes to another process; the old handle does not reach it.
    const auto next = kiv::test::start_sleeper_with_pid(first.pid());
    if (!next) {
        GTEST_SKIP() << "the pid cannot be given out again here: " << next.error();
    }
    // The number is in use again, yet the old handle still reports that its process is gone.
    const auto sent = (*handle)->signal(SIGTERM);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error(), "No such process (os error 3)");

    // A handle on the new one reaches it, and its SIGKILL is what ends it:
    // a SIGTERM that had reached it would have set its end already.
    auto current = ProcessHandle::open(*next);
    ASSERT_TRUE(current.ok() && current->has_value());
    ASSERT_TRUE((*current)->signal(SIGKILL).ok());
    int status = 0;
    // The new sleeper is a child of this test and was not made by spawn, so it is collected by
    // hand.
    ASSERT_EQ(::waitpid(*next, &status, 0), *next);
    EXPECT_EQ(term_signal_of(status), SIGKILL);
}
