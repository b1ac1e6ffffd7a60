#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <set>
#include <sys/wait.h>
#include <thread>

#include "core/runtime_state.h"
#include "core/sleep.h"
#include "hub/hub_switch.h"
#include "hub/launch_spec.h"
#include "hub/probe.h"
#include "hub/supervisor.h"
#include "shell/signals.h"
#include "support/journal.h"
#include "support/wait.h"
#include "unit/tray_panel_fixture.h"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

hub::EnvLookup home_only(const fs::path& home) {
    return [home](const std::string& name) -> std::optional<std::string> {
        if (name == "HOME") {
            return home.string();
        }
        return std::nullopt;
    };
}

// A chat session that notes what the stop does to it; one that `obeys`
// leaves on the quit key, the others only on the kill.
class RecordingSession final : public chat::PtySession {
public:
    RecordingSession(std::string label, bool obeys, Journal& journal,
                     std::function<void(const std::string&)> on_quit_key)
        : label_(std::move(label)), obeys_(obeys), journal_(journal),
          on_quit_key_(std::move(on_quit_key)) {}

    void send_quit_key() override {
        on_quit_key_(label_);
        journal_.add("quit key " + label_);
        if (obeys_) {
            set_exit(chat::PtyExit{true, 0, std::nullopt});
        }
    }
    void kill_process_group() override {
        journal_.add("kill " + label_);
        set_exit(chat::PtyExit{false, std::nullopt, "SIGKILL"});
    }

private:
    std::string label_;
    bool obeys_;
    Journal& journal_;
    std::function<void(const std::string&)> on_quit_key_;
};

std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

std::ptrdiff_t index_of(const std::vector<std::string>& lines, const std::string& line) {
    auto it = std::find(lines.begin(), lines.end(), line);
    return it == lines.end() ? -1 : it - lines.begin();
}

core::RuntimeState state_file(const core::Core& core) {
    auto parsed = core::parse_runtime_state(read_text(core.state_path));
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
    return parsed ? *parsed : core::RuntimeState{};
}

// The process has ended: collected already, or waiting to be.
bool hub_ended(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
        return errno == ECHILD;
    }
    return info.si_pid == pid;
}

TEST(Quit, EightQuitsAtOnceRunOneShutdownInOrder) {
    FakeAssistant fake;
    fake.write_config({{"run", {{"ignore_sigterm", true}}}});
    ShellApp::Options options;
    options.timings.limit = 2s; // the app's 10 s are checked on a made-up clock below
    ShellApp shell(options);
    ui::App& app = shell.app();
    core::Core& core = *shell.core;

    // A hub of the app's own that ignores SIGTERM.
    ASSERT_EQ(hub::apply_hub_settings(core, fake.hub_settings(), home_only(fake.home())),
              std::nullopt);
    ASSERT_EQ(hub::switch_hub(core, true), std::nullopt);
    std::uint32_t pid = 0;
    {
        auto s = core.supervisor.lock();
        ASSERT_TRUE(s->process);
        pid = s->process->pid;
    }
    hub::sync_hub_pid(core);
    ASSERT_TRUE(wait_until([&] { return hub::read_hub_lock(fake.lock()).pid == pid; }));
    ASSERT_EQ(state_file(core).hub_pid, pid);

    // Kept awake, and the lid-closed switch left on.
    core::apply_sleep_mode(core, core::SleepMode::keep_awake_on_ac);
    ASSERT_EQ(shell.power->live(), 1);
    core.power.lock()->lid_engaged = true;
    (void)shell.power->take_calls();

    // The panel and two windows showing.
    ui::TrayEvent click;
    click.rect = ui::Rect{ui::PhysicalPosition{1800, 4}, ui::PhysicalSize{24, 24}};
    ASSERT_TRUE(shell.backend().click_tray("kiv", click));
    ASSERT_TRUE(shell.backend().settle());
    ASSERT_TRUE(shell.backend().window("panel")->visible);
    for (const char* label : {"settings", "chat-1"}) {
        ui::WindowOptions w;
        w.label = label;
        w.title = label;
        ASSERT_TRUE(app.create_window(w));
    }

    // Three chat sessions; two ignore the quit key and need the kill.
    Journal journal;
    std::atomic<int> windows_showing_at_stop{0};
    std::atomic<int> hub_lines_at_stop{0};
    auto on_quit_key = [&](const std::string&) {
        for (const auto& w : shell.backend().windows()) {
            windows_showing_at_stop += w.visible ? 1 : 0;
        }
        for (const std::string& line : shell.log()) {
            hub_lines_at_stop += line.starts_with("hub: stopping") ? 1 : 0;
        }
    };
    {
        auto sessions = shell.chats->sessions.lock();
        for (auto [label, obeys] :
             {std::pair{"chat-1", true}, std::pair{"chat-2", false}, std::pair{"wizard", false}}) {
            (*sessions)[label] =
                std::make_shared<RecordingSession>(label, obeys, journal, on_quit_key);
        }
    }

    // Eight quits at once.
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool open = false;
    std::vector<std::thread> quitters;
    for (int i = 0; i < 8; ++i) {
        quitters.emplace_back([&] {
            {
                std::unique_lock lock(gate_mutex);
                gate.wait(lock, [&] { return open; });
            }
            shell::quit_app(app, *shell.services, false, options.timings);
        });
    }
    {
        std::lock_guard lock(gate_mutex);
        open = true;
    }
    gate.notify_all();
    for (auto& t : quitters) {
        t.join();
    }
    // Every window is hidden before quit_app returns.
    for (const auto& w : shell.backend().windows()) {
        EXPECT_FALSE(w.visible) << w.options.label;
    }
    EXPECT_FALSE(shell.backend().tray("kiv")->highlighted);

    const std::optional<int> code = shell.run->wait_exit(60s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);

    // The sessions were stopped in parallel, with every window hidden, and
    // before the hub was touched.
    const std::vector<std::string> stops = journal.lines();
    ASSERT_EQ(stops.size(), 5u);
    EXPECT_EQ(std::set<std::string>(stops.begin(), stops.begin() + 3),
              (std::set<std::string>{"quit key chat-1", "quit key chat-2", "quit key wizard"}));
    EXPECT_EQ(std::set<std::string>(stops.begin() + 3, stops.end()),
              (std::set<std::string>{"kill chat-2", "kill wizard"}));
    EXPECT_EQ(windows_showing_at_stop.load(), 0);
    EXPECT_EQ(hub_lines_at_stop.load(), 0);
    EXPECT_TRUE(shell.chats->sessions.lock()->empty());

    // The hub: one SIGTERM, ignored, then SIGKILL once the limit passed.
    const std::vector<std::string> log = shell.log();
    const std::string p = std::to_string(pid);
    const std::string stopping = "hub: stopping pid " + p + " (SIGTERM)";
    const std::string killed =
        "hub: killed pid " + p + " (SIGKILL): it did not stop in time while the app quit";
    EXPECT_EQ(count(log, stopping), 1u);
    EXPECT_EQ(count(log, killed), 1u);
    EXPECT_LT(index_of(log, stopping), index_of(log, killed));
    // The last look 100 ms after the kill may come before the end can be
    // collected; the hub is dead either way.
    EXPECT_TRUE(wait_until([&] { return hub_ended(static_cast<pid_t>(pid)); }));
    EXPECT_FALSE(core.supervisor.lock()->switch_on);

    // Sleep as usual again, state.json says nothing is left, and the quit's
    // line is the last one, written once.
    EXPECT_EQ(shell.power->live(), 0);
    const auto calls = shell.power->take_calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "disablesleep 0"), calls.end());
    EXPECT_EQ(core.power.lock()->effective, core::SleepMode::normal);
    EXPECT_EQ(state_file(core), (core::RuntimeState{false, std::nullopt}));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "kiv quit; normal sleep restored");
    EXPECT_EQ(count(log, "kiv quit; normal sleep restored"), 1u);
    // Quitting does not change what the next start does.
    EXPECT_TRUE(core.settings.copy().run_hub);
}

// Once the quit has begun a switch-on starts nothing: the quit's line stays
// the last one and no hub outlives the app, however the two interleave.
TEST(Quit, ASwitchOnRacingTheQuitLeavesNoHubBehind) {
    FakeAssistant fake;
    auto hub_left_behind = [&](core::Core& core) {
        bool left = false;
        {
            auto s = core.supervisor.lock();
            left = s->process.has_value();
            if (left) {
                hub::kill_hub(*s, "left behind by the test");
            }
        }
        return left || !wait_until([&] { return !hub::read_hub_lock(fake.lock()).held; });
    };

    // A switch-on after the quit: refused outright, nothing logged.
    {
        ShellApp shell;
        core::Core& core = *shell.core;
        ASSERT_EQ(hub::apply_hub_settings(core, fake.hub_settings(), home_only(fake.home())),
                  std::nullopt);
        shell::quit_app(shell.app(), *shell.services, false);
        ASSERT_TRUE(shell.run->wait_exit(60s));
        EXPECT_EQ(hub::switch_hub(core, true), std::nullopt);
        EXPECT_FALSE(hub_left_behind(core));
        EXPECT_EQ(shell.log().back(), "kiv quit; normal sleep restored");
        EXPECT_FALSE(core.settings.copy().run_hub);
    }

    // The two at once, from the panel's task and the quit, in both orders.
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ShellApp shell;
        core::Core& core = *shell.core;
        ASSERT_EQ(hub::apply_hub_settings(core, fake.hub_settings(), home_only(fake.home())),
                  std::nullopt);
        std::mutex gate_mutex;
        std::condition_variable gate;
        bool open = false;
        auto after_gate = [&](std::function<void()> f) {
            return std::thread([&, f = std::move(f)] {
                {
                    std::unique_lock lock(gate_mutex);
                    gate.wait(lock, [&] { return open; });
                }
                f();
            });
        };
        std::thread on = after_gate([&] { (void)hub::switch_hub(core, true); });
        std::thread quit =
            after_gate([&] { shell::quit_app(shell.app(), *shell.services, false); });
        {
            std::lock_guard lock(gate_mutex);
            open = true;
        }
        gate.notify_all();
        on.join();
        quit.join();
        ASSERT_TRUE(shell.run->wait_exit(60s));
        EXPECT_FALSE(hub_left_behind(core));
        const std::vector<std::string> log = shell.log();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "kiv quit; normal sleep restored");
    }
}

TEST(Quit, ARestartEndsTheLoopWithTheRestartCode) {
    ShellApp shell;
    shell::quit_app(shell.app(), *shell.services, true);
    const std::optional<int> code = shell.run->wait_exit(60s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, ui::restart_exit_code);
    EXPECT_EQ(shell.log().back(), "kiv quit; normal sleep restored");
    EXPECT_EQ(state_file(*shell.core), (core::RuntimeState{false, std::nullopt}));
    // A later quit does nothing.
    shell::quit_app(shell.app(), *shell.services, false);
    EXPECT_EQ(count(shell.log(), "kiv quit; normal sleep restored"), 1u);
}

TEST(Quit, SleepThatCannotBeReenabledIsLoggedAndRemembered) {
    ShellApp::Options options;
    options.runtime.lid_engaged = true;
    ShellApp shell(options);
    shell.power->disablesleep_off_error = "sudo: a password is required";
    shell.power->pmset = platform::SleepDisabled::yes;
    shell::quit_app(shell.app(), *shell.services, false);
    ASSERT_EQ(shell.run->wait_exit(60s), 0);
    const auto log = shell.log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_TRUE(log[log.size() - 2].starts_with("sleep: ")) << log[log.size() - 2];
    EXPECT_EQ(log.back(), "kiv quit; normal sleep restored");
    // The next start resets it.
    EXPECT_EQ(state_file(*shell.core), (core::RuntimeState{true, std::nullopt}));
}

TEST(Quit, ASecondShutdownOnlyEmptiesTheSessions) {
    ShellApp shell;
    shell::shutdown(*shell.services);
    Journal journal;
    (*shell.chats->sessions.lock())["chat-9"] =
        std::make_shared<RecordingSession>("chat-9", true, journal, [](const std::string&) {});
    shell::shutdown(*shell.services);
    EXPECT_EQ(journal.lines(), std::vector<std::string>{"quit key chat-9"});
    EXPECT_TRUE(shell.chats->sessions.lock()->empty());
    EXPECT_EQ(count(shell.log(), "kiv quit; normal sleep restored"), 1u);
}

// The stop loop on a made-up clock: the real hub ignores SIGTERM and the
// sleeps only move the clock.
class HubStopTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake.write_config({{"run", {{"ignore_sigterm", true}}}});
        s.home_dir = fake.home();
        s.log = std::make_shared<core::Logger>(log_path);
        s.system_probe = std::make_shared<NoLaunchd>();
        hub::set_hub_spec(s,
                          hub::build_hub_launch_spec(fake.hub_settings(), home_only(fake.home())));
        s.switch_on = true;
        ASSERT_TRUE(hub::supervise_tick(s, clock).ok());
        ASSERT_TRUE(s.process);
        pid = s.process->pid;
        ASSERT_TRUE(wait_until([&] { return hub::read_hub_lock(fake.lock()).pid == pid; }));

        timings.now = [this] {
            return clock;
        };
        timings.sleep = [this](core::Duration d) {
            sleeps.push_back(d);
            clock += d;
            if (d == timings.after_kill) {
                // The kill takes its real time; the last look must see it.
                EXPECT_TRUE(wait_until([&] { return ended(); }));
            }
        };
    }
    void TearDown() override {
        if (s.process && s.process->child) {
            (void)s.process->child->kill(SIGKILL);
            (void)s.process->child->wait();
        }
        fake.kill_leftovers();
    }
    // Whether the hub's end can be collected, without collecting it.
    bool ended() {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
            return errno == ECHILD;
        }
        return info.si_pid == static_cast<pid_t>(pid);
    }
    std::vector<std::string> logged() const { return app_log_texts(log_path); }

    FakeAssistant fake;
    const fs::path log_path = fake.root() / "app-logs" / "app.log";
    core::Supervisor s;
    core::Instant clock = core::Instant{} + 1000h;
    shell::HubStopTimings timings;
    std::vector<core::Duration> sleeps;
    std::uint32_t pid = 0;
};

TEST_F(HubStopTest, TheKillComesAtTheFirstLookTenSecondsIntoTheWait) {
    shell::stop_hub_at_quit(s, timings);
    // 200 looks 50 ms apart, the kill at the look at 10.0 s, then 100 ms.
    ASSERT_EQ(sleeps.size(), 201u);
    EXPECT_TRUE(
        std::all_of(sleeps.begin(), sleeps.end() - 1, [](core::Duration d) { return d == 50ms; }));
    EXPECT_EQ(sleeps.back(), 100ms);
    EXPECT_FALSE(s.process);
    const auto log = logged();
    const std::string p = std::to_string(pid);
    EXPECT_EQ(count(log, "hub: stopping pid " + p + " (SIGTERM)"), 1u);
    EXPECT_EQ(count(log, "hub: killed pid " + p +
                             " (SIGKILL): it did not stop in time while the app quit"),
              1u);
}

TEST_F(HubStopTest, AStopAskedBeforeSendsNoSecondSigtermAndCountsFromTheQuit) {
    ASSERT_TRUE(hub::request_hub_stop(s, clock - 8s));
    shell::stop_hub_at_quit(s, timings);
    ASSERT_EQ(sleeps.size(), 201u);
    EXPECT_EQ(count(logged(), "hub: stopping pid " + std::to_string(pid) + " (SIGTERM)"), 1u);
    EXPECT_FALSE(s.process);
}

TEST(QuitSignals, TheFirstSignalQuitsAndLaterOnesAreAbsorbed) {
    ShellApp shell;
    auto pipe = shell::install_quit_signal_handlers();
    ASSERT_TRUE(pipe) << pipe.error();
    // Only one pipe per process.
    EXPECT_FALSE(platform::posix::SignalPipe::install({SIGTERM}));

    // Both arrive before the thread looks: the lower number is taken first.
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_TRUE(shell::start_signal_thread(shell.handle(), *shell.services, std::move(*pipe)));
    const std::optional<int> code = shell.run->wait_exit(60s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    const auto log = shell.log();
    EXPECT_EQ(count(log, "received signal 2; quitting"), 1u);
    EXPECT_EQ(count(log, "received signal 15; quitting"), 0u);
    EXPECT_EQ(log.back(), "kiv quit; normal sleep restored");

    // The handlers stay: a late SIGTERM is absorbed, not fatal.
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    SUCCEED();
}

} // namespace
} // namespace kiv::test
