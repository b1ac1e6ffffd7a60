/*
 * Exercises the "run the hub" switch and the hub settings from the saved file up to the tray menu.
 * Most tests prepare the locked supervisor state, call switch_hub or apply_hub_settings, then
 * compare the returned message, the settings file, the log and the supervisor. The last test goes
 * through the shell instead: the toggle runs on its own thread, and its result arrives as a menu
 * check mark, a snapshot and, if there is a message, a dialog. Each test gets a fresh ShellApp, so
 * files and log lines do not carry over.
 */
#include <algorithm>
#include <gtest/gtest.h>

#include "core/settings.h"
#include "hub/hub_switch.h"
#include "shell/hub_switch_menu.h"
#include "support/wait.h"
#include "tray_panel_fixture.h"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

// Counts whole lines that are equal to the given one; a line that merely contains the text does
// not count.
std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// Reads the settings back from disk, not from the core's memory. A file that does not parse is
// recorded as a failure and replaced by defaults, so the calling test still runs to its end.
core::Settings saved_settings(const core::Core& core) {
    auto parsed = core::parse_settings(read_text(core.settings_path));
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
    return parsed ? *parsed : core::Settings{};
}

const std::string foreign_4242 =
    "The running hub (pid 4242) was not started by the app, so the app leaves it alone. To "
    "stop it, run `uv run kiv hub stop` in the kiv checkout.";
const std::string launchd_sentence =
    " It runs under launchd (com.kiv.hub): `uv run kiv hub uninstall` stops it and removes the "
    "agent, after which the app can run the hub.";

class HubSwitchTest : public ::testing::Test {
protected:
    core::Core& core() { return *shell.core; }

    ShellApp shell;
};

TEST_F(HubSwitchTest, SwitchingOnSavesOnceButAlwaysTriesAStartAtOnce) {
    const core::Instant now = core::Clock::now();
    {
        // The guard has a block of its own, so the lock is released before switch_hub works on the
        // same supervisor.
        auto s = core().supervisor.lock();
        s->restart_at = now + 30s;
        s->crash_streak = 3;
        s->problem = "old problem";
        s->stopped_outside = true;
    }
    // The pending restart lies 30 s after the same instant that is passed in. It therefore has to
    // be dropped by the switch itself, since it cannot have come due.
    EXPECT_EQ(hub::switch_hub(core(), true, now), std::nullopt);
    EXPECT_TRUE(saved_settings(core()).run_hub);
    EXPECT_TRUE(core().settings.copy().run_hub);
    {
        auto s = core().supervisor.lock();
        EXPECT_TRUE(s->switch_on);
        EXPECT_FALSE(s->restart_at);
        EXPECT_EQ(s->crash_streak, 0u);
        EXPECT_FALSE(s->stopped_outside);
        // No hub settings: the tick found nothing to start.
        EXPECT_FALSE(s->process);
    }

    // Already on: nothing is saved, the line is logged again.
    write_text(core().settings_path, "left alone");
    // The file now holds text that is not settings, so a second save would show up as a change to
    // it.
    EXPECT_EQ(hub::switch_hub(core(), true, now), std::nullopt);
    EXPECT_EQ(read_text(core().settings_path), "left alone");
    EXPECT_EQ(count(shell.log(), "run the hub: on"), 2u);
}

TEST_F(HubSwitchTest, SwitchingOffLeavesAHubTheAppDidNotStartAlone) {
    struct Case {
        const char* name;
        std::function<void(core::Supervisor&)> arrange;
        std::optional<std::string> expected;
    };
    // A message is expected when a usable pid is known, either from the foreign hub seen or from
    // the last /health answer. The launchd sentence is added just for a check that found the agent
    // loaded. In the other rows the switch goes off without a word.
    const Case cases[] = {
        {"nothing seen", [](core::Supervisor&) {}, std::nullopt},
        {"a restart was pending",
         [](core::Supervisor& s) { s.restart_at = core::Clock::now() + 10s; }, std::nullopt},
        {"a foreign hub seen with its pid",
         [](core::Supervisor& s) {
             s.foreign_hub = {core::ForeignHub::Seen::with_pid, 4242};
         },
         foreign_4242},
        {"a foreign hub under launchd",
         [](core::Supervisor& s) {
             s.foreign_hub = {core::ForeignHub::Seen::with_pid, 4242};
             s.launchd_check = core::LaunchdCheck{core::Clock::now(), true};
         },
         foreign_4242 + launchd_sentence},
        {"the agent is not loaded",
         [](core::Supervisor& s) {
             s.foreign_hub = {core::ForeignHub::Seen::with_pid, 4242};
             s.launchd_check = core::LaunchdCheck{core::Clock::now(), false};
         },
         foreign_4242},
        {"the pid of the last /health answer",
         [](core::Supervisor& s) {
             s.health = nlohmann::json{{"pid", 4242}};
         },
         foreign_4242},
        {"a /health pid that is not a pid",
         [](core::Supervisor& s) {
             s.health = nlohmann::json{{"pid", -1}};
         },
         std::nullopt},
        {"a /health pid past 32 bits",
         [](core::Supervisor& s) {
             // 4294967296 is 2 to the power of 32, so cutting it down to 32 bits would leave 0. It
             // has to be rejected as a pid before any such conversion.
             s.health = nlohmann::json{{"pid", 4294967296LL}};
         },
         std::nullopt},
        {"seen without a pid and no /health pid",
         [](core::Supervisor& s) {
             s.foreign_hub = {core::ForeignHub::Seen::without_pid, 0};
         },
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto s = core().supervisor.lock();
            // The cases share one supervisor, so the fields that choose the message are cleared
            // before each arrange. restart_at needs no reset here, because each switch-off has to
            // clear it, as checked below.
            s->foreign_hub = {};
            s->launchd_check.reset();
            s->health.reset();
            s->switch_on = true;
            s->left_to_launchd = true;
            c.arrange(*s);
        }
        EXPECT_EQ(hub::switch_hub(core(), false), c.expected);
        // Locked again only after switch_hub has returned; this guard lives until the end of the
        // loop pass.
        auto s = core().supervisor.lock();
        EXPECT_FALSE(s->switch_on);
        EXPECT_FALSE(s->restart_at);
        EXPECT_FALSE(s->left_to_launchd);
    }
    // The switch was saved off already: nothing to write.
    EXPECT_FALSE(std::filesystem::exists(core().settings_path));
    // The message is for the user, not the log.
    for (const std::string& line : shell.log()) {
        EXPECT_EQ(line.find("was not started by the app"), std::string::npos);
    }
}

TEST_F(HubSwitchTest, HubSettingsAreSavedEvenWhenUnusable) {
    core::HubSettings no_python;
    no_python.kiv_home = shell.dir / "checkout";
    no_python.port = 9000;
    // The returned text reports the problem, yet the settings are written all the same, so what
    // the user has entered so far is not lost.
    EXPECT_EQ(hub::apply_hub_settings(core(), no_python),
              "the hub's Python is not set; pick the kiv checkout in kiv's settings window");
    EXPECT_EQ(saved_settings(core()).hub, no_python);
    EXPECT_EQ(shell.log().back(), "hub settings saved");
    {
        auto s = core().supervisor.lock();
        EXPECT_FALSE(s->spec);
        EXPECT_EQ(s->spec_problem,
                  "the hub's Python is not set; pick the kiv checkout in kiv's settings window");
    }

    core::HubSettings missing_python = no_python;
    missing_python.python = shell.dir / "nowhere" / "python3";
    // The checkout folder is created so that the missing interpreter is the thing left to complain
    // about.
    std::filesystem::create_directories(*no_python.kiv_home);
    EXPECT_EQ(hub::apply_hub_settings(core(), missing_python),
              "the hub's Python does not exist: " + missing_python.python->string());
    EXPECT_EQ(saved_settings(core()).hub, missing_python);
    EXPECT_TRUE(core().supervisor.lock()->spec_problem.has_value());
}

TEST_F(HubSwitchTest, TheMenuToggleEmitsASnapshotAndExplainsAForeignHubInADialog) {
    ASSERT_TRUE(
        shell.backend().invoke("panel", "plugin:event|listen",
                               nlohmann::json{{"event", "kiv-app://snapshot"}, {"handler", 1}}));
    {
        auto s = core().supervisor.lock();
        s->switch_on = true;
        s->foreign_hub = {core::ForeignHub::Seen::with_pid, 4242};
    }
    // Brings the menu in line with the switch set by hand above, on the main thread. The item has
    // to start out checked, or finding it unchecked later would prove nothing.
    shell.on_main([&] {
        shell::refresh_tray_menu(shell.app(), *shell.tray(), core::build_snapshot(core()));
    });
    ASSERT_TRUE(shell.backend().item(shell.tray()->hub_run.item())->spec.checked);

    // The counter is not tied to this fixture, so the test compares the difference rather than an
    // absolute number.
    const std::uint64_t emitted = shell::snapshots_emitted();
    ASSERT_TRUE(shell::start_hub_switch_thread(shell.handle(), *shell.services, false));
    // The switch runs on another thread, so the dialog appears some time after the start call has
    // returned.
    ASSERT_TRUE(wait_until([&] { return shell.backend().open_dialog().has_value(); }));
    auto dialog = *shell.backend().open_dialog();
    EXPECT_EQ(dialog.message.title, "Run the hub");
    EXPECT_EQ(dialog.message.text, foreign_4242);
    EXPECT_TRUE(dialog.message.buttons.empty());
    ASSERT_TRUE(shell.backend().settle());
    EXPECT_FALSE(shell.backend().item(shell.tray()->hub_run.item())->spec.checked);
    EXPECT_EQ(shell::snapshots_emitted(), emitted + 1);
    EXPECT_EQ(count(shell.log(), "run the hub: off"), 1u);

    // Without a message there is no dialog.
    shell::run_hub_menu_toggle(shell.app(), *shell.services, true);
    // The dialog from switching off is still open and is answered only now. It stays in the list
    // of dialogs, so a size of 1 below means that switching on added none.
    ASSERT_TRUE(shell.backend().answer_dialog(dialog.dialog, {}));
    ASSERT_TRUE(shell.backend().settle());
    EXPECT_EQ(shell.backend().dialogs().size(), 1u);
    EXPECT_TRUE(shell.backend().item(shell.tray()->hub_run.item())->spec.checked);
}

} // namespace
} // namespace kiv::test
