/*
 * Runs a hub through its settings and its on/off switch against a fake assistant, then checks the
 * log lines, the recorded pid and the hub's lock file. The fixture pairs the fake, which supplies
 * the home folder, the settings and the lock path, with a shell whose core holds the supervisor
 * state. The tests look at that state through helpers that take its lock and release it again on
 * return. The order of the settings and switch calls matters: a hub starts only once both are in
 * place.
 */
#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>

#include "hub/hub_switch.h"
#include "hub/launch_spec.h"
#include "hub/probe.h"
#include "hub/supervisor.h"
#include "support/wait.h"
#include "unit/tray_panel_fixture.h"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

// The lookup holds its own copy of the home path, so it does not depend on the fake after this
// call. Names other than HOME read as unset, which keeps the test run's real environment out.
hub::EnvLookup env_of(const FakeAssistant& fake) {
    return [home = fake.home()](const std::string& name) -> std::optional<std::string> {
        if (name == "HOME") {
            return home.string();
        }
        return std::nullopt;
    };
}

std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

std::size_t count_starting(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

class HubSwitchRunTest : public ::testing::Test {
protected:
    // Also runs after a failed ASSERT, when a hub may still be up. The wait after SIGKILL reaps
    // the child, so no zombie outlives the test.
    void TearDown() override {
        {
            auto s = shell.core->supervisor.lock();
            if (s->process && s->process->child) {
                (void)s->process->child->kill(SIGKILL);
                (void)s->process->child->wait();
                s->process.reset();
            }
        }
        fake.kill_leftovers();
    }

    std::optional<std::uint32_t> pid() {
        auto s = shell.core->supervisor.lock();
        return s->process ? std::optional<std::uint32_t>(s->process->pid) : std::nullopt;
    }
    // Ticks until the supervisor has collected the hub's end.
    bool ended() {
        // The lock is taken afresh for each poll and is free between polls.
        return wait_until([&] {
            auto s = shell.core->supervisor.lock();
            EXPECT_TRUE(hub::supervise_tick(*s, core::Clock::now()).ok());
            return !s->process;
        });
    }

    FakeAssistant fake;
    ShellApp shell;
};

TEST_F(HubSwitchRunTest, OnStartsTheHubAndOffStopsItOnce) {
    ASSERT_EQ(hub::apply_hub_settings(*shell.core, fake.hub_settings(), env_of(fake)),
              std::nullopt);
    EXPECT_EQ(shell.log().back(), "hub settings saved");
    ASSERT_EQ(hub::switch_hub(*shell.core, true), std::nullopt);
    const auto started = pid();
    ASSERT_TRUE(started);
    EXPECT_EQ(count_starting(shell.log(), "hub: started pid " + std::to_string(*started)), 1u);
    // state.json follows the pid.
    EXPECT_EQ(shell.core->runtime.copy().hub_pid, started);
    ASSERT_TRUE(wait_until([&] { return hub::read_hub_lock(fake.lock()).pid == *started; }));

    EXPECT_EQ(hub::switch_hub(*shell.core, false), std::nullopt);
    EXPECT_EQ(hub::switch_hub(*shell.core, false), std::nullopt);
    const auto log = shell.log();
    // The second off is logged as a request again, hence two "off" lines, but it must not signal
    // the same hub twice.
    EXPECT_EQ(count(log, "hub: stopping pid " + std::to_string(*started) + " (SIGTERM)"), 1u);
    EXPECT_EQ(count(log, "run the hub: off"), 2u);
    ASSERT_TRUE(ended());
}

TEST_F(HubSwitchRunTest, NewSettingsLeaveARunningHubAndStartOneThatIsDue) {
    // Switched on without settings: nothing can start yet.
    ASSERT_EQ(hub::switch_hub(*shell.core, true), std::nullopt);
    ASSERT_FALSE(pid());

    // The settings arrive: the same call starts the hub.
    ASSERT_EQ(hub::apply_hub_settings(*shell.core, fake.hub_settings(), env_of(fake)),
              std::nullopt);
    const auto started = pid();
    ASSERT_TRUE(started);
    EXPECT_EQ(shell.log().back(), "hub settings saved");
    ASSERT_TRUE(wait_until([&] { return hub::read_hub_lock(fake.lock()).pid == *started; }));

    // Changed settings while it runs: it keeps running with the old ones.
    core::HubSettings changed = fake.hub_settings();
    changed.env["KIV_EXTRA"] = "1";
    ASSERT_EQ(hub::apply_hub_settings(*shell.core, changed, env_of(fake)), std::nullopt);
    EXPECT_EQ(shell.log().back(),
              "hub settings saved; the running hub keeps its settings until it restarts");
    EXPECT_EQ(pid(), started);
    EXPECT_EQ(shell.core->settings.copy().hub, changed);
    // Signal 0 delivers nothing; it only asks whether the pid still exists.
    EXPECT_EQ(::kill(static_cast<pid_t>(*started), 0), 0);
}

} // namespace
} // namespace kiv::test
