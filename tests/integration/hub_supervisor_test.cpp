/*
 * Drives the hub supervisor through whole lifecycles: start, probe, crash and back-off, stop,
 * kill, adoption, and stepping aside for a hub run by launchd or started elsewhere. The processes,
 * locks, log files and HTTP answers are real, but the supervisor's clock is not: a test passes a
 * made-up instant to supervise_tick and then reads the Supervisor's fields and the app log. Since
 * real processes need real time, a test has to wait for the hub to listen, hold its lock or exit
 * before the tick that should notice it. The later tests need more of the system, such as a btrfs
 * mount, a lock kept by a forked child or a reused pid, and some are skipped where that cannot be
 * had.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <future>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "base/text.h"
#include "core/command_line.h"
#include "hub/command_spec.h"
#include "hub/http_client.h"
#include "hub/launch_spec.h"
#include "hub/probe.h"
#include "hub/supervisor.h"
#include "platform/posix/captured_run.h"
#include "platform/posix/spawn.h"
#include "platform/posix/unique_fd.h"
#include "support/fake_hub.h"
#include "support/reused_pid.h"
#include "support/wait.h"

using namespace kiv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::FakeAssistant;
using test::read_text;
using test::write_text;

namespace {

// Answers the launchd question from a flag the test sets and counts how often it is asked. The
// count is what tells a reused answer from a fresh one.
class ScriptedProbe final : public platform::SystemProbe {
public:
    bool launchd_service_loaded(const std::string&) override {
        ++calls;
        return loaded;
    }
    std::atomic<bool> loaded{false};
    std::atomic<int> calls{0};
};

// Every variable but HOME looks unset, so the environment of the machine running the tests cannot
// leak into the launch spec. The path is captured by value, which lets the lookup outlive its
// argument.
hub::EnvLookup home_only(const fs::path& home) {
    return [home](const std::string& name) -> std::optional<std::string> {
        if (name == "HOME") {
            return home.string();
        }
        return std::nullopt;
    };
}

// Signal 0 delivers nothing and just checks that the pid can be signalled. A process that has
// ended but is not reaped yet still counts as alive here.
bool alive(pid_t pid) {
    return ::kill(pid, 0) == 0;
}

// A launch agent in the temporary home that serves `data_dir`.
void write_agent(const fs::path& home, const fs::path& data_dir) {
    // plist_dict_set_item hands the item over to the dictionary, so freeing root at the end frees
    // env and the string too. The XML buffer is a separate allocation and needs its own free.
    plist_t root = plist_new_dict();
    plist_t env = plist_new_dict();
    plist_dict_set_item(env, "KIV_DATA_DIR", plist_new_string(data_dir.c_str()));
    plist_dict_set_item(root, "EnvironmentVariables", env);
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    write_text(hub::launch_agent_plist_path(home), std::string(xml, length));
    free(xml);
    plist_free(root);
}

// Holds one Supervisor wired to the fake hub, the scripted probe and a log file under the fake's
// root. Tests change its fields directly to set up a state and read them back after a tick.
class SupervisorTest : public ::testing::Test {
protected:
    void SetUp() override {
        s.home_dir = fake.home();
        s.log = std::make_shared<core::Logger>(log_path);
        s.system_probe = probe;
        hub::set_hub_spec(s,
                          hub::build_hub_launch_spec(fake.hub_settings(), home_only(fake.home())));
        // On failure the reason found while building the spec becomes the test's message.
        ASSERT_TRUE(s.spec.has_value()) << s.spec_problem.value_or("");
    }

    // A started hub would outlive a failed test, so it is killed and reaped here. An adopted hub
    // has no child handle, which is why both the process and its child are checked.
    void TearDown() override {
        if (s.process && s.process->child) {
            (void)s.process->child->kill(SIGKILL);
            (void)s.process->child->wait();
        }
        fake.kill_leftovers();
    }

    // A failed ASSERT leaves just this helper, not the calling test. Callers that go on to use
    // s.process therefore assert on it themselves.
    void tick(core::Instant at) { ASSERT_TRUE(hub::supervise_tick(s, at).ok()); }

    // Ticks at the same made-up instant until the condition holds (the
    // real processes take their real time meanwhile).
    bool tick_until(core::Instant at, const std::function<bool()>& condition) {
        return test::wait_until([&] {
            // EXPECT instead of ASSERT, because ASSERT returns without a value and this lambda
            // must return a bool.
            EXPECT_TRUE(hub::supervise_tick(s, at).ok());
            return condition();
        });
    }

    std::vector<std::string> logged() const { return test::app_log_texts(log_path); }
    // Matches the whole text of a line, so the pids, times and delays in the expected string are
    // checked as well.
    std::size_t count(const std::string& line) const {
        const auto lines = logged();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }
    // For lines whose tail varies, and for showing that no variant of a line was logged.
    std::size_t count_starting(const std::string& prefix) const {
        const auto lines = logged();
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.starts_with(prefix); }));
    }
    // Waits until the hub answers on its port.
    void wait_listening() {
        // Asks the hub directly and does not tick, so the supervisor's state and log stay as they
        // were during the wait.
        EXPECT_TRUE(test::wait_until(
            [&] { return hub::get_hub_json(fake.port(), "/health").has_value(); }));
    }

    // Records `pid` as a hub adopted through the fake's lock at t0.
    void take_as_adopted(std::uint32_t pid) {
        // Fills in the record without the checks adopt_hub makes. That is how a test reaches the
        // state in which the recorded pid does not hold the lock. The child handle stays unset, as
        // the supervisor did not spawn this process.
        core::HubProcess p;
        p.kind = core::HubProcess::Kind::adopted;
        p.pid = pid;
        p.started_at = t0;
        p.up_logged = true;
        p.adopted_lock = fake.lock();
        s.process = std::move(p);
    }

    std::string run_line() const { return core::command_line_text(s.spec->run); }
    // Needs a current process. Tests that wait for an exit copy this text first, because s.process
    // is empty afterwards.
    std::string pid() const { return std::to_string(s.process->pid); }

    // Starts the hub at `at` and waits until it holds its lock.
    std::uint32_t start_at(core::Instant at) {
        // Returns 0 when nothing was started. EXPECT is used since the function has a return
        // value. Waiting for the lock matters to tests that signal the hub next: without it they
        // could reach a process that is still starting up.
        s.switch_on = true;
        tick(at);
        EXPECT_TRUE(s.process.has_value());
        if (!s.process) {
            return 0;
        }
        const std::uint32_t p = s.process->pid;
        EXPECT_TRUE(test::wait_until([&] { return hub::read_hub_lock(fake.lock()).pid == p; }));
        return p;
    }

    // Stands first because log_path is built from its root, and members are initialised in the
    // order they are declared. It is also destroyed last, after the supervisor that refers to its
    // paths.
    FakeAssistant fake;
    const fs::path log_path = fake.root() / "app-logs" / "app.log";
    std::shared_ptr<ScriptedProbe> probe = std::make_shared<ScriptedProbe>();
    core::Supervisor s;
    // Far from the clock's epoch, so no instant used in a test equals a default-constructed one.
    const core::Instant t0 = core::Instant{} + 1000h;
};

} // namespace

TEST_F(SupervisorTest, StartsTheHubAndLogsUpOnce) {
    s.switch_on = true;
    tick(t0);
    ASSERT_TRUE(s.process.has_value());
    const pid_t p = static_cast<pid_t>(s.process->pid);
    EXPECT_EQ(s.process->kind, core::HubProcess::Kind::own_child);
    // Compares the complete log, so any further line written during the start would fail here too.
    EXPECT_EQ(logged(), std::vector<std::string>{"hub: started pid " + pid() + ": " + run_line()});
    EXPECT_EQ(run_line(), fake.python().string() + " -m kiv_core hub run");
    // The first probe is due half a second after the start. Later ones follow two seconds after
    // the previous probe, so the one at 0.5 s sets the next for 2.5 s.
    EXPECT_EQ(s.next_probe_at, t0 + 500ms);
    EXPECT_FALSE(s.problem);
    // its own process group: an interrupt to the app's group misses it
    EXPECT_EQ(::getpgid(p), p);
    EXPECT_NE(::getpgid(p), ::getpgrp());

    // not probed before the half second
    tick(t0 + 499ms);
    EXPECT_FALSE(s.health);
    EXPECT_EQ(s.next_probe_at, t0 + 500ms);
    // The tick at 500 ms probes once. If the real hub did not answer yet, the up line would come
    // from a later tick and carry another time than 0.5 s.
    wait_listening();
    tick(t0 + 500ms);
    ASSERT_TRUE(s.process->up_logged);
    EXPECT_EQ(count("hub: pid " + pid() + " is up (/health answered after 0.5 s)"), 1u);
    EXPECT_EQ((*s.health)["pid"], p);
    ASSERT_TRUE(s.status.has_value());
    EXPECT_TRUE(s.status->contains("guard"));
    EXPECT_EQ(s.next_probe_at, t0 + 500ms + 2s);

    // Both instants lie past the probe due at 2.5 s, so the hub is asked again and up_logged has
    // to keep the line from being repeated.
    tick(t0 + 3s);
    tick(t0 + 6s);
    EXPECT_EQ(count_starting("hub: pid " + pid() + " is up"), 1u);
    EXPECT_TRUE(alive(p));

    // the hub's output goes to its log files
    ASSERT_TRUE(test::wait_until([&] {
        // Standard output and standard error have a file each, so both are read. The wait covers
        // the time the hub takes to write them.
        return read_text(fake.hub_dir() / "logs" / "app.out.log").find("hub: running pid") !=
                   std::string::npos &&
               read_text(fake.hub_dir() / "logs" / "app.err.log") == "hub: stderr is connected\n";
    }));
}

TEST_F(SupervisorTest, UpIsLoggedOnlyForTheChildsOwnPid) {
    // The hub answers /health with a pid that is not its own. The answer is stored in s.health but
    // must not count as proof that the child is up.
    fake.write_config({{"http", {{"health_pid", 4242}}}});
    s.switch_on = true;
    tick(t0);
    ASSERT_TRUE(s.process);
    wait_listening();
    tick(t0 + 1s);
    ASSERT_TRUE(s.health.has_value());
    // The probe at 1 s sets the next one for 3 s, so this tick gives the wrong pid a second chance
    // to be mistaken for the child.
    tick(t0 + 3s);
    EXPECT_FALSE(s.process->up_logged);
    EXPECT_EQ(count_starting("hub: pid " + pid() + " is up"), 0u);
    EXPECT_FALSE(s.elsewhere);
}

TEST_F(SupervisorTest, CrashesBackOffOneTwoFourAndLongRunsStartOver) {
    // The hub exits at once with code 3, so every start in this test ends in a crash.
    fake.write_config({{"run", {{"exit_after_s", 0}, {"exit_code", 3}}}});
    s.switch_on = true;
    core::Instant at = t0;
    const char* delays[] = {"1.0 s", "2.0 s", "4.0 s", "8.0 s"};
    const core::Duration waits[] = {1s, 2s, 4s, 8s};
    for (int i = 0; i < 4; ++i) {
        tick(at);
        ASSERT_TRUE(s.process) << i;
        const std::string p = pid();
        // The run length in the log is the made-up time between the start and the tick that
        // notices the exit, here 0.1 s. The starts fall at t0, t0 + 1.1 s, t0 + 3.2 s and t0 + 7.3
        // s, and the fourth crash sets the next for t0 + 15.4 s.
        const core::Instant end = at + 100ms;
        ASSERT_TRUE(tick_until(end, [&] { return !s.process; }));
        EXPECT_EQ(count("hub: pid " + p +
                        " exited unexpectedly (exit code 3) after 0.1 s; "
                        "restarting in " +
                        delays[i]),
                  1u);
        EXPECT_EQ(s.restart_at, end + waits[i]);
        EXPECT_EQ(s.last_exit->reason, "exit code 3");
        EXPECT_EQ(s.last_exit->pid, static_cast<std::uint32_t>(std::stoul(p)));
        // nothing starts before the delay has passed
        tick(end + waits[i] - 1ms);
        EXPECT_FALSE(s.process);
        at = end + waits[i];
    }
    EXPECT_EQ(s.restarts, 4u);
    EXPECT_EQ(s.crash_streak, 4u);

    // a run of 60 s or more starts the doubling over
    tick(at);
    ASSERT_TRUE(s.process);
    const std::string p = pid();
    // The process is gone within moments, but its end is first looked for at 60 s, so it counts as
    // a long run. The delay is then 1 s again and not the 16 s that a fifth crash in a row would
    // get.
    ASSERT_TRUE(tick_until(at + 60s, [&] { return !s.process; }));
    EXPECT_EQ(count("hub: pid " + p +
                    " exited unexpectedly (exit code 3) after 60 s; restarting "
                    "in 1.0 s"),
              1u);
    EXPECT_EQ(s.crash_streak, 1u);
}

TEST_F(SupervisorTest, DeathBySignalIsNamed) {
    fake.write_config({{"run", {{"exit_after_s", 0}, {"exit_signal", SIGHUP}}}});
    s.switch_on = true;
    tick(t0);
    ASSERT_TRUE(s.process);
    const std::string p = pid();
    // The 2.0 s in the expected line comes from this instant, not from how long the process really
    // lived.
    ASSERT_TRUE(tick_until(t0 + 2s, [&] { return !s.process; }));
    EXPECT_EQ(count("hub: pid " + p +
                    " exited unexpectedly (killed by SIGHUP) after 2.0 s; "
                    "restarting in 1.0 s"),
              1u);
}

TEST_F(SupervisorTest, FailedSpawnsBackOffToTheCap) {
    // an interpreter that passes the check and is gone when the hub starts
    const fs::path python = fake.root() / "python";
    // The spec is built while the link still leads to a working interpreter. Removing the link
    // later leaves the fake's own interpreter untouched.
    fs::create_symlink(fake.python(), python);
    auto settings = fake.hub_settings();
    settings.python = python;
    hub::set_hub_spec(s, hub::build_hub_launch_spec(settings, home_only(fake.home())));
    ASSERT_TRUE(s.spec);
    // Filled in by hand, because finding these paths normally means running the status command
    // with the interpreter that is about to vanish. It has to come after set_hub_spec, which drops
    // any earlier resolution.
    s.resolved = core::ResolvedHub{fake.data_dir(), fake.hub_dir(), fake.lock(), fake.port()};
    fs::remove(python);

    s.switch_on = true;
    const std::string text = "could not start the hub: No such file or directory (os error 2)";
    core::Instant at = t0;
    // The delay doubles up to 32 s; the next step would be 64 s and is cut to 60 s, where it
    // stays.
    const char* delays[] = {"1.0 s", "2.0 s", "4.0 s", "8.0 s", "16 s", "32 s", "60 s", "60 s"};
    const core::Duration waits[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
    for (int i = 0; i < 8; ++i) {
        tick(at);
        EXPECT_FALSE(s.process);
        EXPECT_EQ(logged().back(), "hub: " + text + "; trying again in " + delays[i]);
        EXPECT_EQ(s.restart_at, at + waits[i]);
        at += waits[i];
    }
    EXPECT_EQ(s.problem, text);
    EXPECT_EQ(s.last_exit->reason, text);
    // No process came into being, so the exit record carries pid 0 with the spawn error as its
    // reason. The attempt still counts as a restart.
    EXPECT_EQ(s.last_exit->pid, 0u);
    EXPECT_EQ(s.restarts, 8u);
    EXPECT_EQ(logged().size(), 8u);
    // the output files were prepared all the same
    EXPECT_TRUE(fs::exists(fake.hub_dir() / "logs" / "app.out.log"));
}

TEST_F(SupervisorTest, OutputFilesThatCannotOpenGoToTheNullDevice) {
    // a folder in the way, which cannot be moved aside onto a full one
    fs::create_directories(fake.hub_dir() / "logs" / "app.err.log");
    write_text(fake.hub_dir() / "logs" / "app.err.log.1" / "kept", "x");
    s.switch_on = true;
    tick(t0);
    ASSERT_TRUE(s.process);
    wait_listening();
    tick(t0 + 1s);
    EXPECT_TRUE(s.process->up_logged);
    // This file could be opened, and the hub prints a line when it runs, yet nothing arrives: one
    // unusable file sends both streams to the null device.
    EXPECT_EQ(read_text(fake.hub_dir() / "logs" / "app.out.log"), "");
}

TEST_F(SupervisorTest, AFifoOrALinkAtTheOutputFilesIsMovedAsideAndNothingBlocks) {
    const fs::path logs = fake.hub_dir() / "logs";
    fs::create_directories(logs);
    // Opening a FIFO for writing blocks until somebody opens it for reading, and nobody does here.
    ASSERT_EQ(::mkfifo((logs / "app.out.log").c_str(), 0600), 0);
    const fs::path target = fake.root() / "elsewhere.txt";
    write_text(target, "kept\n");
    fs::create_symlink(target, logs / "app.err.log");
    s.switch_on = true;
    // On a thread of its own: should the tick wait for a reader of the
    // FIFO, the test becomes one and fails instead of hanging.
    auto ticked = std::async(std::launch::async, [&] { return hub::supervise_tick(s, t0); });
    if (ticked.wait_for(20s) != std::future_status::ready) {
        // Opening the read end lets a blocked open for writing return, so get() can finish.
        // Without it the future's destructor would wait for the thread without end.
        platform::posix::UniqueFd reader(
            ::open((logs / "app.out.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        (void)ticked.get();
        FAIL() << "the tick waited on the FIFO";
    }
    // get() also marks the point after which the other thread no longer touches s, so the test may
    // read it from here on.
    ASSERT_TRUE(ticked.get().ok());
    ASSERT_TRUE(s.process);

    // the hub's output goes to fresh files; what stood there is kept aside
    EXPECT_TRUE(test::wait_until([&] {
        return read_text(logs / "app.out.log").find("hub: running pid") != std::string::npos &&
               read_text(logs / "app.err.log") == "hub: stderr is connected\n";
    }));
    // symlink_status does not follow links. With plain status, the old link to a regular file
    // would pass as a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(logs / "app.out.log")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(logs / "app.err.log")));
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(logs / "app.out.log.1")));
    EXPECT_EQ(fs::read_symlink(logs / "app.err.log.1"), target);
    // Had the log been opened through the link, the hub's output would have ended up in this
    // unrelated file.
    EXPECT_EQ(read_text(target), "kept\n");
    EXPECT_EQ(logged(), std::vector<std::string>{"hub: started pid " + pid() + ": " + run_line()});
}

TEST_F(SupervisorTest, AHubThatIgnoresSigtermIsKilledAfterFifteenSeconds) {
    fake.write_config({{"run", {{"ignore_sigterm", true}}}});
    const auto p = start_at(t0);
    const std::string ps = std::to_string(p);
    s.switch_on = false;
    // The fifteen seconds run from this request, not from the start of the hub: asked at 1 s, it
    // is still left alone at 15.999 s and killed at 16 s. The refused second request must not move
    // that limit.
    ASSERT_TRUE(hub::request_hub_stop(s, t0 + 1s));
    EXPECT_FALSE(hub::request_hub_stop(s, t0 + 2s)); // once only
    EXPECT_EQ(count("hub: stopping pid " + ps + " (SIGTERM)"), 1u);

    tick(t0 + 1s + 14999ms);
    ASSERT_TRUE(s.process);
    EXPECT_EQ(count_starting("hub: killed pid"), 0u);
    tick(t0 + 16s);
    EXPECT_EQ(count("hub: killed pid " + ps + " (SIGKILL): it did not stop within the timeout"),
              1u);
    // The tick that sends SIGKILL need not see the process end, so ticking goes on at the same
    // instant until the exit is collected.
    ASSERT_TRUE(tick_until(t0 + 16s, [&] { return !s.process; }));
    EXPECT_EQ(count("hub: pid " + ps + " stopped"), 1u);
    // An end the app asked for is not a crash, even when it took SIGKILL: no streak, no restart
    // and no exit record.
    EXPECT_EQ(s.crash_streak, 0u);
    EXPECT_EQ(s.restarts, 0u);
    EXPECT_FALSE(s.restart_at);
    EXPECT_FALSE(s.last_exit);
}

TEST_F(SupervisorTest, StopThatEndsWithExitCodeZeroIsJustStopped) {
    const auto p = start_at(t0);
    s.switch_on = false;
    ASSERT_TRUE(hub::request_hub_stop(s, t0 + 1s));
    ASSERT_TRUE(tick_until(t0 + 2s, [&] { return !s.process; }));
    EXPECT_EQ(logged().back(), "hub: pid " + std::to_string(p) + " stopped");
    // The exit code is 0 here and in a stop from a terminal. What tells them apart is that the app
    // asked for this one.
    EXPECT_FALSE(s.stopped_outside);
}

TEST_F(SupervisorTest, ACleanExitWithoutAskingTurnsTheSwitchOff) {
    const auto p = start_at(t0);
    // Planted so that the zero checked below shows a clean exit clears the streak, and not merely
    // that there never was one.
    s.crash_streak = 3;
    // "kiv hub stop" in a terminal
    platform::posix::SpawnOptions stop;
    // Runs as a separate process that the supervisor knows nothing about, so the hub's exit comes
    // as a surprise to it.
    stop.program = fake.python();
    stop.args = {"-m", "kiv_core", "hub", "stop"};
    stop.cwd = fake.checkout();
    stop.env = fake.hub_env();
    auto ran = platform::posix::run_captured(stop, 20s);
    ASSERT_TRUE(ran.ok());
    ASSERT_TRUE(tick_until(t0 + 5s, [&] { return !s.process; }));
    EXPECT_EQ(count("hub: pid " + std::to_string(p) +
                    " exited cleanly without the app asking (kiv hub stop?); leaving it stopped "
                    "and the switch off"),
              1u);
    EXPECT_FALSE(s.switch_on);
    EXPECT_TRUE(s.stopped_outside);
    EXPECT_EQ(s.crash_streak, 0u);
    EXPECT_EQ(s.restarts, 0u);
    // 95 s after the exit, longer than the largest back-off of 60 s, so a restart that was wrongly
    // scheduled would show by now.
    tick(t0 + 100s);
    EXPECT_FALSE(s.process);
}

TEST_F(SupervisorTest, ACrashWithTheSwitchOffSchedulesNothing) {
    // The hub lives for a second before it fails, because start_at needs to see it holding its
    // lock.
    fake.write_config({{"run", {{"exit_after_s", 1.0}, {"exit_code", 9}}}});
    start_at(t0);
    const std::string p = pid();
    s.switch_on = false;
    // A planted value that must come out unchanged. With the switch off the crash is still
    // recorded and counted in restarts, but neither the back-off streak nor a restart time is
    // touched.
    s.crash_streak = 2;
    ASSERT_TRUE(tick_until(t0 + 1s, [&] { return !s.process; }));
    EXPECT_EQ(count("hub: pid " + p + " exited unexpectedly (exit code 9) with the switch off"),
              1u);
    EXPECT_EQ(s.restarts, 1u);
    EXPECT_EQ(s.last_exit->reason, "exit code 9");
    EXPECT_FALSE(s.restart_at);
    EXPECT_EQ(s.crash_streak, 2u);
}

TEST_F(SupervisorTest, NewSettingsLeaveARunningChildAlone) {
    const auto p = start_at(t0);
    auto other = fake.hub_settings();
    other.data_dir = fake.root() / "other-data";
    // The new spec names another data folder. It may apply to the next start, but must not end or
    // replace the child that is already running.
    hub::set_hub_spec(s, hub::build_hub_launch_spec(other, home_only(fake.home())));
    tick(t0 + 1s);
    tick(t0 + 5s);
    ASSERT_TRUE(s.process);
    EXPECT_EQ(s.process->pid, p);
    EXPECT_TRUE(alive(static_cast<pid_t>(p)));
    EXPECT_EQ(count_starting("hub: pid " + std::to_string(p) + " exited"), 0u);
}

TEST_F(SupervisorTest, AForeignHubIsLeftAloneAndReportedOncePerPid) {
    auto foreign = fake.start_hub_elsewhere();
    const std::string f = std::to_string(foreign->pid());
    // Without this wait the first tick might find the lock free and start a second hub.
    ASSERT_TRUE(test::wait_until([&] { return hub::read_hub_lock(fake.lock()).held; }));
    s.switch_on = true;
    tick(t0);
    tick(t0 + 1s);
    tick(t0 + 2s);
    EXPECT_FALSE(s.process);
    const std::string line =
        "hub: a hub the app did not start is running (pid " + f + "); not starting a second one";
    EXPECT_EQ(count(line), 1u);
    EXPECT_EQ(s.foreign_hub.seen, core::ForeignHub::Seen::with_pid);
    // the probe sees it answer and hold the lock
    ASSERT_TRUE(tick_until(t0 + 3s, [&] { return s.elsewhere.has_value(); }));
    EXPECT_EQ(s.elsewhere->pid, static_cast<std::uint32_t>(foreign->pid()));
    EXPECT_TRUE(s.elsewhere->holds_lock);

    // when it stops, the app starts its own
    ASSERT_TRUE(foreign->kill(SIGTERM).ok());
    // Once the process is reaped its lock is released, so the next tick finds the lock free.
    ASSERT_TRUE(foreign->wait().ok());
    tick(t0 + 10s);
    ASSERT_TRUE(s.process);
    const auto lines = logged();
    // One tick logs both lines, and the end of the foreign hub has to come before the start of the
    // app's own.
    EXPECT_EQ(lines[lines.size() - 2], "hub: the hub started elsewhere has stopped");
    EXPECT_EQ(lines.back(), "hub: started pid " + pid() + ": " + run_line());
    EXPECT_EQ(s.foreign_hub.seen, core::ForeignHub::Seen::not_seen);
}

TEST_F(SupervisorTest, AForeignLockWithoutPidThenWithOne) {
    fs::create_directories(fake.hub_dir());
    // The test itself plays the foreign hub. The file is empty at first, so the lock is held while
    // no pid is known. The descriptor has to stay open to the end, since closing it releases the
    // lock.
    platform::posix::UniqueFd fd(::open(fake.lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
    s.switch_on = true;
    tick(t0);
    tick(t0 + 1s);
    const std::string unknown =
        "hub: a hub the app did not start is running (pid ?); not starting a second one";
    EXPECT_EQ(count(unknown), 1u);
    EXPECT_EQ(s.foreign_hub.seen, core::ForeignHub::Seen::without_pid);

    // The lock belongs to the opened file, not to its content, so a pid can be written while it is
    // held. This has to write into the existing file: a new one renamed over it would not be
    // locked.
    write_text(fake.lock(), "4242");
    write_agent(fake.home(), fake.data_dir());
    probe->loaded = true;
    // the launch agent's answer is reused for 30 s
    tick(t0 + 31s);
    tick(t0 + 32s);
    EXPECT_EQ(count("hub: a hub the app did not start is running (pid 4242, run by launchd); not "
                    "starting a second one"),
              1u);
    // The report is made once for each pid, so a new number in the file brings a new line even
    // though the lock never changed hands.
    write_text(fake.lock(), "4343");
    tick(t0 + 33s);
    EXPECT_EQ(count_starting("hub: a hub the app did not start is running (pid 4343"), 1u);
    EXPECT_FALSE(s.process);
}

TEST_F(SupervisorTest, TheLaunchdAgentKeepsTheHubAndIsReportedOnce) {
    write_agent(fake.home(), fake.data_dir());
    probe->loaded = true;
    s.switch_on = true;
    // Five ticks, one log line and one question to launchd.
    for (int i = 0; i < 5; ++i) {
        tick(t0 + i * 1s);
    }
    EXPECT_FALSE(s.process);
    EXPECT_TRUE(s.left_to_launchd);
    EXPECT_EQ(count("hub: the launchd agent com.kiv.hub is loaded for this data dir; the app "
                    "leaves the hub to launchd (`uv run kiv hub uninstall` hands it to the app)"),
              1u);
    EXPECT_EQ(probe->calls, 1); // reused for 30 s
    tick(t0 + 31s);
    EXPECT_EQ(probe->calls, 2);

    // once the agent is gone, the next look after the cache starts the hub
    probe->loaded = false;
    // The answer fetched at 31 s is still in use and says loaded, so nothing starts although the
    // agent is gone. At 61 s it is 30 s old, launchd is asked again and the hub starts.
    tick(t0 + 40s);
    EXPECT_FALSE(s.process);
    tick(t0 + 61s);
    ASSERT_TRUE(s.process);
    EXPECT_FALSE(s.left_to_launchd);
}

TEST_F(SupervisorTest, AnAgentForAnotherDataFolderDoesNotCount) {
    write_agent(fake.home(), fake.root() / "elsewhere");
    probe->loaded = true;
    s.switch_on = true;
    tick(t0);
    ASSERT_TRUE(s.process);
    // The agent's data folder is compared first. When it differs, launchd is not asked at all.
    EXPECT_EQ(probe->calls, 0);
}

TEST_F(SupervisorTest, AFailingStatusCommandIsLoggedOnceAndRetriedAfterFifteenSeconds) {
    fake.write_config({{"status", {{"exit_code", 2}, {"stderr", "no config\n"}}}});
    s.switch_on = true;
    // Counts runs of the fake by the lines in its pid file, which shows whether the status command
    // was really run again.
    auto runs = [&] {
        return kiv::base::split_lines(read_text(fake.checkout() / "kiv_fake.pids")).size();
    };
    tick(t0);
    // Taken after the first tick, so runs from the setup and from the first attempt drop out of
    // the comparison.
    const auto first = runs();
    // Ticks at 1 s to 14 s fall within the pause of fifteen seconds and must not run the command;
    // the one at 15 s runs it exactly once.
    for (int i = 1; i < 15; ++i) {
        tick(t0 + i * 1s);
    }
    EXPECT_EQ(runs(), first);
    tick(t0 + 15s);
    EXPECT_EQ(runs(), first + 1);
    // The second failure has the same text as the first and is not logged again.
    EXPECT_EQ(logged(), std::vector<std::string>{"hub: kiv hub status failed: no config"});
    EXPECT_FALSE(s.process);
    EXPECT_FALSE(s.health);

    // An empty config makes the status command work again. The attempt at 30 s then resolves the
    // paths and starts the hub in the same tick, hence three lines in total.
    fake.write_config(nlohmann::json::object());
    tick(t0 + 30s);
    ASSERT_TRUE(s.process);
    const auto lines = logged();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "hub: configuration resolved again");
}

TEST_F(SupervisorTest, AdoptsTheHubOfAnEarlierRunAndSeesItsCleanEnd) {
    auto earlier = fake.start_hub_elsewhere();
    const auto p = static_cast<std::uint32_t>(earlier->pid());
    ASSERT_TRUE(test::wait_until([&] { return hub::read_hub_lock(fake.lock()).pid == p; }));

    // The number passed in is not believed: it must match the real holder of the lock, and a
    // refusal leaves no trace in the log.
    EXPECT_FALSE(hub::adopt_hub(s, p + 1, t0)); // another pid holds the lock
    EXPECT_TRUE(logged().empty());
    ASSERT_TRUE(hub::adopt_hub(s, p, t0));
    EXPECT_EQ(logged(), std::vector<std::string>{
                            "hub: took over the hub an earlier run of the app started (pid " +
                            std::to_string(p) + ")"});
    ASSERT_TRUE(s.process);
    EXPECT_EQ(s.process->kind, core::HubProcess::Kind::adopted);
    // Set on adoption, so a probe that succeeds later does not announce as new a hub that has long
    // been up.
    EXPECT_TRUE(s.process->up_logged);

    s.switch_on = true;
    tick(t0 + 1s);
    tick(t0 + 5s);
    EXPECT_TRUE(s.process);
    EXPECT_EQ(logged().size(), 1u); // no start, no foreign hub, no "is up"

    // it stops cleanly on its own (a terminal's "kiv hub stop")
    ASSERT_EQ(::kill(static_cast<pid_t>(p), SIGTERM), 0);
    // The hub is a child of the test, so the test has to reap it. The supervisor cannot collect an
    // exit code for it and must judge a clean end by other signs than for its own child.
    ASSERT_TRUE(earlier->wait().ok());
    tick(t0 + 10s);
    EXPECT_FALSE(s.process);
    EXPECT_EQ(logged().back(),
              "hub: pid " + std::to_string(p) +
                  " exited cleanly without the app asking (kiv hub stop?); leaving "
                  "it stopped and the switch off");
    EXPECT_FALSE(s.switch_on);
}

TEST_F(SupervisorTest, NeverAdoptsAPidThatWouldSignalAGroup) {
    // A lock file naming 0 or a value that turns negative as a pid would
    // make a later SIGTERM or SIGKILL reach the app's own process group or
    // every process the app may signal.
    fs::create_directories(fake.hub_dir());
    platform::posix::UniqueFd fd(::open(fake.lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
    // As a signed 32-bit pid, 4294967295 becomes -1 and 2147483648 the lowest negative number. The
    // test's own pid is the special case: this process does hold the lock, so it has to be refused
    // for being the app itself.
    for (std::uint32_t pid :
         {0u, 4294967295u, 2147483648u, static_cast<std::uint32_t>(::getpid())}) {
        write_text(fake.lock(), std::to_string(pid));
        EXPECT_FALSE(hub::adopt_hub(s, pid, t0)) << pid;
    }
    EXPECT_FALSE(s.process);
    EXPECT_TRUE(logged().empty());
}

TEST_F(SupervisorTest, APidThatDoesNotHoldTheLockIsNeverAdoptedNorSignalled) {
    // The lock is held by this test process, whatever the file names: init,
    // or a bystander that has nothing to do with the hub.
    fs::create_directories(fake.hub_dir());
    platform::posix::UniqueFd fd(::open(fake.lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
    // The file is still empty here, so this answer comes from who really holds the lock and not
    // from what is written in it.
    EXPECT_TRUE(hub::hub_lock_held_by(fake.lock(), static_cast<std::uint32_t>(::getpid())));

    platform::posix::SpawnOptions sleeper;
    sleeper.program = "/usr/bin/sleep";
    sleeper.args = {"600"};
    auto made = platform::posix::spawn(sleeper);
    ASSERT_TRUE(made) << made.error();
    std::shared_ptr<platform::posix::Child> bystander(std::move(*made));
    const auto b = static_cast<std::uint32_t>(bystander->pid());

    // Pid 1 exists on any running system, and the sleeper is an ordinary process that a signal
    // from here would really end.
    for (std::uint32_t named : {1u, b}) {
        SCOPED_TRACE(named);
        write_text(fake.lock(), std::to_string(named));
        // The two functions answer different questions: read_hub_lock reports the pid written in
        // the file, hub_lock_held_by checks whether that process has the lock.
        EXPECT_TRUE(hub::read_hub_lock(fake.lock()).pid == named);
        EXPECT_FALSE(hub::hub_lock_held_by(fake.lock(), named));
        EXPECT_FALSE(hub::adopt_hub(s, named, t0));
        EXPECT_FALSE(s.process);
    }
    EXPECT_TRUE(logged().empty());

    // Taken for a hub once, the bystander still gets no signal: nothing is
    // sent while it does not hold the lock, and the kill that cannot be
    // done is logged once, not at every tick.
    take_as_adopted(b);
    // No signal was sent, so the request reports false and writes no stopping line.
    EXPECT_FALSE(hub::request_hub_stop(s, t0));
    for (int i = 0; i < 3; ++i) {
        hub::kill_hub(s, "it did not stop within the timeout");
    }
    EXPECT_EQ(logged(), std::vector<std::string>{"hub: could not kill pid " + std::to_string(b) +
                                                 " (SIGKILL): it does not hold the hub's lock"});
    // A recorded process that does not hold the lock counts as ended, so the record is dropped
    // although the sleeper is still running.
    tick(t0 + 1s);
    EXPECT_FALSE(s.process);
    EXPECT_EQ(logged().back(), "hub: pid " + std::to_string(b) + " stopped");

    // Only the test's own SIGKILL ends it.
    ASSERT_TRUE(bystander->kill(SIGKILL));
    auto status = bystander->wait();
    ASSERT_TRUE(status);
    // A SIGTERM sent by mistake earlier would have ended the sleeper first and would show up here
    // instead.
    EXPECT_EQ(platform::posix::term_signal_of(*status), SIGKILL);
}

TEST_F(SupervisorTest, AnAdoptedHubThatDiesIsACrash) {
    // Both passes use the same config, in which a stop is not recorded. The flag picks the signal:
    // SIGKILL in the first pass, SIGTERM with an orderly exit in the second. Either way the
    // supervisor sees no recorded stop and must call it a crash.
    for (bool record_stop : {false, true}) {
        SCOPED_TRACE(record_stop ? "state.json with a null stopped_at" : "killed");
        // a hub that exits 0 but does not record its stop, or one killed outright
        fake.write_config({{"run", {{"write_stopped_at", false}}}});
        auto earlier = fake.start_hub_elsewhere();
        const auto p = static_cast<std::uint32_t>(earlier->pid());
        ASSERT_TRUE(test::wait_until([&] { return hub::read_hub_lock(fake.lock()).pid == p; }));
        ASSERT_TRUE(hub::adopt_hub(s, p, t0));
        s.switch_on = true;
        ASSERT_TRUE(earlier->kill(record_stop ? SIGTERM : SIGKILL).ok());
        ASSERT_TRUE(earlier->wait().ok());
        // The run length counts from the adoption at t0, which gives 2.0 s, and the restart is due
        // one second later at t0 + 3 s.
        tick(t0 + 2s);
        EXPECT_EQ(
            count("hub: pid " + std::to_string(p) +
                  " exited unexpectedly (exited without a clean stop) after 2.0 s; restarting "
                  "in 1.0 s"),
            1u);
        EXPECT_EQ(s.last_exit->reason, "exited without a clean stop");
        // the app starts its own hub after the delay
        tick(t0 + 3s);
        ASSERT_TRUE(s.process);
        EXPECT_EQ(s.process->kind, core::HubProcess::Kind::own_child);
        (void)s.process->child->kill(SIGKILL);
        (void)s.process->child->wait();
        // The fixture is shared by both passes, so the state is put back by hand. Left at 1, the
        // streak would make the second pass log a delay of 2.0 s. The child is killed and reaped
        // beforehand, because TearDown can no longer find it once the record is gone.
        s.process.reset();
        s.switch_on = false;
        s.crash_streak = 0;
        s.restart_at.reset();
        fake.write_config(nlohmann::json::object());
    }
}

TEST_F(SupervisorTest, NewSettingsDoNotMakeAnAdoptedHubLookEnded) {
    auto earlier = fake.start_hub_elsewhere();
    const auto p = static_cast<std::uint32_t>(earlier->pid());
    ASSERT_TRUE(test::wait_until([&] { return hub::read_hub_lock(fake.lock()).pid == p; }));
    ASSERT_TRUE(hub::adopt_hub(s, p, t0));
    s.switch_on = true;

    // saving hub settings drops the cached resolution; the hub runs on
    auto other = fake.hub_settings();
    other.data_dir = fake.root() / "other-data";
    hub::set_hub_spec(s, hub::build_hub_launch_spec(other, home_only(fake.home())));
    ASSERT_FALSE(s.resolved);
    // A lookup through the new settings would check a lock in the other data folder, which nobody
    // holds, and take the hub for ended. The record keeps the lock path it was adopted with for
    // this reason.
    tick(t0 + 1s);
    tick(t0 + 2s);
    ASSERT_TRUE(s.process);
    EXPECT_EQ(s.process->pid, p);
    EXPECT_EQ(s.restarts, 0u);
    EXPECT_EQ(count_starting("hub: pid " + std::to_string(p) + " exited"), 0u);

    // and it is still stopped through the lock it was adopted with
    s.switch_on = false;
    ASSERT_TRUE(hub::request_hub_stop(s, t0 + 3s));
    ASSERT_TRUE(earlier->wait().ok());
    tick(t0 + 4s);
    EXPECT_FALSE(s.process);
    EXPECT_EQ(logged().back(), "hub: pid " + std::to_string(p) + " stopped");
}

TEST_F(SupervisorTest, KillingAnAdoptedHub) {
    fake.write_config({{"run", {{"ignore_sigterm", true}}}});
    auto earlier = fake.start_hub_elsewhere();
    const auto p = static_cast<std::uint32_t>(earlier->pid());
    ASSERT_TRUE(test::wait_until([&] { return hub::read_hub_lock(fake.lock()).pid == p; }));
    ASSERT_TRUE(hub::adopt_hub(s, p, t0));
    ASSERT_TRUE(hub::request_hub_stop(s, t0));
    // Fifteen seconds after the request, the same limit as for a child of the app. The signal goes
    // to the pid, as there is no child handle.
    tick(t0 + 15s);
    EXPECT_EQ(count("hub: killed pid " + std::to_string(p) +
                    " (SIGKILL): it did not stop within the timeout"),
              1u);
    // The killed hub stays a zombie until the test reaps it, so this comes before the tick that is
    // to see it gone.
    ASSERT_TRUE(earlier->wait().ok());
    tick(t0 + 16s);
    EXPECT_FALSE(s.process);
    EXPECT_EQ(logged().back(), "hub: pid " + std::to_string(p) + " stopped");
}

namespace {

// Runs `action` when the scope ends, however the test leaves it.
struct AtEnd {
    // Called from a destructor, so it must not throw. The actions in this file capture locals by
    // reference; those must be declared before the AtEnd object so that they still exist when it
    // runs.
    std::function<void()> action;
    ~AtEnd() { action(); }
};

// Looks in fixed folders and not in PATH, which often lacks the sbin folders for ordinary users.
// The first executable match wins.
std::optional<fs::path> system_program(const std::string& name) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        const fs::path candidate = fs::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

// The error output of a system program, or why it could not run.
std::optional<std::string> run_system(const std::string& name,
                                      const std::vector<std::string>& args) {
    // An empty result means success, so a condition that tests the returned value is true when the
    // program failed or could not be run.
    const std::optional<fs::path> program = system_program(name);
    if (!program) {
        return name + " is not installed";
    }
    platform::posix::SpawnOptions o;
    o.program = *program;
    o.args = args;
    // A fixed PATH lets the program find its own helpers, whatever the test was started with.
    o.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    const auto ran = platform::posix::run_captured(o, 120s);
    if (!ran) {
        return name + ": " + ran.error();
    }
    if (platform::posix::exit_code_of(ran->status) != 0) {
        return name + " failed: " + std::string(base::trim(ran->err));
    }
    return std::nullopt;
}

// A btrfs file system in an image file, mounted through a loop device for
// the test's time. Making one takes root, a free loop device and Debian's
// btrfs-progs; problem() says what was missing.
class BtrfsMount {
public:
    // The steps build on one another and the first that fails ends the constructor, leaving its
    // reason in problem_. The object is valid even then, so the caller has to check problem()
    // before using path().
    BtrfsMount() {
        if (::geteuid() != 0) {
            problem_ = "mounting one takes root";
            return;
        }
        const fs::path image = dir_ / "btrfs.img";
        write_text(image, "");
        // 300 shifted left by 20 bits is 300 MiB.
        fs::resize_file(image, 300u << 20); // sparse; mkfs.btrfs wants over 114 MiB
        // An assignment inside the condition: it stores the error text and takes the branch if
        // there is one. Success leaves problem_ empty for the next step.
        if ((problem_ = run_system("mkfs.btrfs", {"-q", image.string()}))) {
            return;
        }
        fs::create_directories(path());
        if ((problem_ = run_system(
                 "mount", {"-t", "btrfs", "-o", "loop", image.string(), path().string()}))) {
            return;
        }
        // Set last, so the destructor does not try to unmount something that was never mounted.
        mounted_ = true;
    }
    // The body runs before the members are destroyed, so the file system is unmounted before dir_
    // goes away with the image and the mount point.
    ~BtrfsMount() {
        // Lazily when something still holds a file there, so no mount is
        // left behind either way.
        if (mounted_ && run_system("umount", {path().string()})) {
            (void)run_system("umount", {"-l", path().string()});
        }
    }
    // A copy would unmount the same path a second time.
    BtrfsMount(const BtrfsMount&) = delete;
    BtrfsMount& operator=(const BtrfsMount&) = delete;

    const std::optional<std::string>& problem() const { return problem_; }
    fs::path path() const { return dir_ / "mnt"; }

private:
    test::TempDir dir_;
    std::optional<std::string> problem_;
    bool mounted_ = false;
};

// A process that takes the hub's lock, starts a child that keeps the
// locked descriptor and exits: the pids of both. The first is left for
// the caller to reap; the second sleeps until killed.
struct LeftLock {
    // Both stay at -1 when any step failed, and the caller checks for that.
    pid_t exited = -1;
    pid_t keeper = -1;
};

// An flock lock belongs to the open file, which fork shares between parent and child. It therefore
// stays held after the process that took it has exited, as long as the child keeps the descriptor.
LeftLock lock_and_exit(const fs::path& lock) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return {};
    }
    // Fetched before the fork, so the child needs no C++ calls to get at the path.
    const char* path = lock.c_str();
    const pid_t first = ::fork();
    if (first == 0) {
        // A copy of a process with threads: system calls only.
        const int fd = ::open(path, O_RDWR | O_CREAT, 0644);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::_exit(1);
        }
        const pid_t keeper = ::fork();
        if (keeper == 0) {
            // pause() returns after a handled signal, hence the loop.
            while (true) {
                ::pause();
            }
        }
        // The grandchild's pid is known to the middle process alone, so it travels back through
        // the pipe.
        const ssize_t written = ::write(ends[1], &keeper, sizeof keeper);
        ::_exit(written == sizeof keeper ? 0 : 1);
    }
    ::close(ends[1]);
    LeftLock left;
    pid_t keeper = -1;
    // With the parent's own write end closed, a first process that fails to take the lock gives an
    // end of file here. The read is then short and both pids stay at -1.
    if (first > 0 && ::read(ends[0], &keeper, sizeof keeper) == sizeof keeper && keeper > 0) {
        left = {first, keeper};
    }
    ::close(ends[0]);
    return left;
}

} // namespace

TEST_F(SupervisorTest, AdoptsAndStopsAHubWhoseLockIsOnBtrfs) {
    // There stat() gives the lock file another device than /proc/locks.
    BtrfsMount btrfs;
    if (btrfs.problem()) {
        GTEST_SKIP() << "no btrfs file system to test on: " << *btrfs.problem();
    }
    const fs::path data = btrfs.path() / "data";
    auto settings = fake.hub_settings();
    settings.data_dir = data;
    hub::set_hub_spec(s, hub::build_hub_launch_spec(settings, home_only(fake.home())));
    ASSERT_TRUE(s.spec.has_value()) << s.spec_problem.value_or("");

    platform::posix::SpawnOptions o;
    o.program = fake.python();
    o.args = {"-m", "kiv_core", "hub", "run"};
    o.cwd = fake.checkout();
    o.env = fake.hub_env();
    // Overrides the fake's usual folder, so that the hub creates its lock on the btrfs mount.
    o.env["KIV_DATA_DIR"] = data.string();
    o.new_process_group = true;
    auto made = platform::posix::spawn(o);
    ASSERT_TRUE(made) << made.error();
    std::shared_ptr<platform::posix::Child> earlier(std::move(*made));
    // Declared after btrfs and so run before its destructor: the hub is dead and its files are
    // closed by the time the mount is taken down. After a normal stop these calls have nothing
    // left to do, so their results are ignored.
    const AtEnd end{[&] {
        (void)earlier->kill(SIGKILL);
        (void)earlier->wait();
    }};
    const auto p = static_cast<std::uint32_t>(earlier->pid());
    const fs::path lock = data / "hub" / "hub.lock";
    ASSERT_TRUE(test::wait_until([&] { return hub::read_hub_lock(lock).pid == p; }));

    // The basis for the rest of the test: adopting and stopping both depend on finding the holder
    // of this lock.
    EXPECT_TRUE(hub::hub_lock_held_by(lock, p));
    ASSERT_TRUE(hub::adopt_hub(s, p, t0));
    s.switch_on = true;
    tick(t0 + 1s);
    ASSERT_TRUE(s.process);
    EXPECT_EQ(s.process->kind, core::HubProcess::Kind::adopted);

    // turning the hub off stops it
    s.switch_on = false;
    ASSERT_TRUE(hub::request_hub_stop(s, t0 + 2s));
    ASSERT_TRUE(earlier->wait().ok());
    tick(t0 + 3s);
    EXPECT_FALSE(s.process);
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            "hub: took over the hub an earlier run of the app started (pid " +
                                std::to_string(p) + ")",
                            "hub: stopping pid " + std::to_string(p) + " (SIGTERM)",
                            "hub: pid " + std::to_string(p) + " stopped"}));
}

TEST_F(SupervisorTest, AHolderThatExitedIsNeitherAdoptedNorSignalledThroughItsPid) {
    fs::create_directories(fake.hub_dir());
    const LeftLock left = lock_and_exit(fake.lock());
    ASSERT_GT(left.exited, 0);
    ASSERT_GT(left.keeper, 0);
    // The keeper is not a child of the test, so it can be killed here but not waited for.
    const AtEnd end_keeper{[&] {
        ::kill(left.keeper, SIGKILL);
    }};
    const auto exited = static_cast<std::uint32_t>(left.exited);
    const auto keeper = static_cast<std::uint32_t>(left.keeper);
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the process unreaped. Its pid thus stays taken, and
    // the checks below meet an ended holder and not a reused number.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(left.exited), &info, WEXITED | WNOWAIT), 0);
    write_text(fake.lock(), std::to_string(exited));

    // Ended, not reaped yet: /proc/locks still names it.
    ASSERT_TRUE(hub::read_hub_lock(fake.lock()).held);
    // The process that took the lock has ended, while the one that merely inherited the descriptor
    // is alive. The check must refuse the first and accept the second, so it cannot rest on the
    // pid in /proc/locks alone.
    EXPECT_FALSE(hub::hub_lock_held_by(fake.lock(), exited));
    EXPECT_TRUE(hub::hub_lock_held_by(fake.lock(), keeper));
    EXPECT_FALSE(hub::adopt_hub(s, exited, t0));

    // Reaped, and its pid given to another process.
    int status = 0;
    // Reaping frees the pid, and only then can another process receive it.
    ASSERT_EQ(::waitpid(left.exited, &status, 0), left.exited);
    const auto next = test::start_sleeper_with_pid(left.exited);
    if (!next) {
        GTEST_SKIP() << "the pid cannot be given out again here: " << next.error();
    }
    // Keeps the cleanup from signalling the pid after the test has reaped it, when the number
    // could already belong to some other process.
    bool reaped = false;
    const AtEnd end_next{[&] {
        if (!reaped) {
            ::kill(*next, SIGKILL);
            ::waitpid(*next, nullptr, 0);
        }
    }};
    EXPECT_FALSE(hub::hub_lock_held_by(fake.lock(), exited));
    EXPECT_FALSE(hub::adopt_hub(s, exited, t0));
    EXPECT_FALSE(s.process);
    EXPECT_TRUE(logged().empty());

    // Taken for the hub before it ended, it gets no signal either.
    take_as_adopted(exited);
    // The recorded number is alive again but belongs to a stranger, so a check for a living
    // process would not be enough to hold back the signal.
    EXPECT_FALSE(hub::request_hub_stop(s, t0));
    hub::kill_hub(s, "it did not stop within the timeout");
    EXPECT_EQ(logged(),
              std::vector<std::string>{"hub: could not kill pid " + std::to_string(exited) +
                                       " (SIGKILL): it does not hold the hub's lock"});

    // Only the test's own SIGKILL ends it: a signal sent before would have
    // set its end already.
    ASSERT_EQ(::kill(*next, SIGKILL), 0);
    ASSERT_EQ(::waitpid(*next, &status, 0), *next);
    reaped = true;
    EXPECT_EQ(platform::posix::term_signal_of(status), SIGKILL);
}

namespace {

// The app gets a data folder apart from the hub's, and logs to the folder the fixture also uses.
// The scripted probe is passed on, so launchd is never really asked.
core::CoreConfig core_config(FakeAssistant& fake, std::shared_ptr<platform::SystemProbe> probe) {
    core::CoreConfig c;
    c.data_dir = fake.root() / "app-data";
    c.log_dir = fake.root() / "app-logs";
    c.version = "0.1.0";
    c.home_dir = fake.home();
    c.settings.hub = fake.hub_settings();
    c.probe = std::move(probe);
    c.instance_id = "0123456789abcdef";
    return c;
}

} // namespace

TEST_F(SupervisorTest, HubThreadStepTicksSyncsThePidAndPushesTheSnapshot) {
    // This Core has a supervisor of its own and the fixture's s stays idle, so TearDown will not
    // find the hub started here. The test ends it itself at the bottom.
    core::Core core(core_config(fake, probe));
    {
        // The braces release the lock before the step runs, because the step needs the supervisor
        // and must push without any part lock held.
        auto sup = core.supervisor.lock();
        hub::set_hub_spec(*sup,
                          hub::build_hub_launch_spec(fake.hub_settings(), home_only(fake.home())));
        sup->switch_on = true;
    }
    int pushes = 0;
    const hub::SnapshotPush push = [&] {
        // the snapshot is pushed with no part lock held
        EXPECT_EQ(base::lock_check::held_by_this_thread(), 0);
        ++pushes;
    };
    hub::hub_thread_step(core, push);
    EXPECT_EQ(pushes, 1);
    std::optional<std::uint32_t> p;
    {
        auto sup = core.supervisor.lock();
        ASSERT_TRUE(sup->process);
        p = sup->process->pid;
    }
    EXPECT_EQ(core.runtime.copy().hub_pid, p);
    // The pid is also saved in the state file, where it outlasts this process.
    EXPECT_NE(read_text(core.state_path).find("\"hub_pid\": " + std::to_string(*p)),
              std::string::npos);

    // while quitting there is no tick, but the snapshot still goes out
    core.quitting = true;
    hub::hub_thread_step(core, push);
    EXPECT_EQ(pushes, 2);
    core.quitting = false;

    // an internal failure is reported and the thread goes on
    core.supervisor.lock()->probe_interval = core::Duration::max();
    // With no probe time set, the coming step probes at once. The time after that would be now
    // plus the largest duration, which does not fit, and this provokes the internal failure.
    core.supervisor.lock()->next_probe_at.reset();
    hub::hub_thread_step(core, push);
    // The snapshot goes out even when the step has failed.
    EXPECT_EQ(pushes, 3);
    EXPECT_EQ(test::app_log_texts(core.logger->path()).back(),
              "hub: a supervisor step panicked; continuing");

    auto sup = core.supervisor.lock();
    (void)sup->process->child->kill(SIGKILL);
    (void)sup->process->child->wait();
    sup->process.reset();
    // Released first, so that sync_hub_pid is called with no part lock held. With the process
    // record gone it must clear the pid the core publishes.
    sup.unlock();
    hub::sync_hub_pid(core);
    EXPECT_EQ(core.runtime.copy().hub_pid, std::nullopt);
}
