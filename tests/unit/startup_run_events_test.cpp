// Run events and bringing a window forward: which exit requests the app
// refuses, what the exit runs, and which window a reopen or a second launch
// brings forward or opens.

#include <cstdlib>
#include <gtest/gtest.h>

#include "core/runtime_state.h"
#include "shell/quit.h"
#include "shell/window_openers.h"
#include "startup_fixture.h"
#include "support/wait.h"

namespace kiv::startup_test {
namespace {

using platform::headless::Op;

// ---- the exit-request table ----

TEST(RunEvents, OnlyAnExitRequestWithoutACodeIsRefused) {
    // The handler is called directly, so no row really ends the loop and one started app serves
    // the whole table.
    StartWorld w;
    ASSERT_TRUE(w.start()) << w.start_error;
    struct Case {
        std::optional<int> code;
        bool refused;
    };
    // Code 0 counts as a code: what matters is whether the optional holds a value, not whether
    // that value is zero.
    const Case cases[] = {
        {std::nullopt, true},
        {0, false},
        {1, false},
        {ui::restart_exit_code, false},
    };
    for (const Case& c : cases) {
        // The handler notes its refusal in the event itself, so each row needs a new one.
        ui::RunEvent event = ui::RunEvent::exit_requested(c.code);
        shell::on_run_event(w.app(), *w.services, event);
        EXPECT_EQ(event.exit_prevented(), c.refused) << (c.code ? *c.code : -1);
    }
}

// The same refusal as in the table, this time through the real loop. The last check asks whether
// there is an exit code at all, so an exit with code 0 would fail it too.
TEST(RunEvents, TheLoopsOwnRequestLeavesTheAppInTheTray) {
    StartWorld w;
    ASSERT_TRUE(w.start()) << w.start_error;
    ASSERT_TRUE(w.backend().request_exit(std::nullopt));
    ASSERT_TRUE(w.backend().settle());
    EXPECT_TRUE(w.backend().loop_running());
    EXPECT_FALSE(w.wait_exit(std::chrono::milliseconds(200)));
}

TEST(RunEvents, AnExitWithACodeEndsTheLoopAndRunsTheShutdown) {
    StartWorld w;
    ASSERT_TRUE(w.start()) << w.start_error;
    ASSERT_TRUE(w.backend().request_exit(0));
    // Waiting for the end comes before reading the log, because the quit line is expected to be
    // the last one and is written during the shutdown.
    EXPECT_EQ(w.wait_exit(), 0);
    const auto log = w.log();
    // Stops here on an empty log, since back() on an empty vector is undefined.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), shell::quit_log_line);
    EXPECT_TRUE(w.core()->quitting.load());
}

// The quit has to leave the same traces as an exit request with code 0: exit code 0 and the quit
// line at the end of the log.
TEST(RunEvents, TheQuitEndsTheLoopWithZero) {
    StartWorld w;
    ASSERT_TRUE(w.start()) << w.start_error;
    shell::quit_app(w.app(), *w.services, false);
    EXPECT_EQ(w.wait_exit(), 0);
    EXPECT_EQ(w.log().back(), shell::quit_log_line);
}

// ---- which window comes forward ----

struct Env {
    std::map<std::string, std::string> values;
    // The returned function points back to this Env, which therefore has to outlive it. An unset
    // variable gives none and an empty one gives an empty text, two cases the table below lists
    // separately.
    hub::EnvLookup lookup() const {
        return [this](const std::string& name) -> std::optional<std::string> {
            auto it = values.find(name);
            if (it == values.end()) {
                return std::nullopt;
            }
            return it->second;
        };
    }
};

// One usable checkout from the hub settings, KIV_HOME or chat.json is enough for the chat window;
// otherwise the wizard is chosen. A blank KIV_HOME counts as unset and lets chat.json decide, and
// a chat.json that cannot be parsed counts as naming no checkout. No row has two usable sources,
// so the table does not fix which one wins.
TEST(MainWindow, ChoiceByHubSettingsKivHomeAndChatJson) {
    test::TempDir dir;
    const fs::path chat = dir / "chat.json";
    struct Case {
        const char* name;
        std::optional<std::string> hub_kiv_home;
        std::optional<std::string> kiv_home_env;
        std::optional<std::string> chat_json;
        shell::MainWindow expected;
    };
    // The byte 0xFF cannot occur in UTF-8, which makes that KIV_HOME row invalid whatever comes
    // before it.
    const Case cases[] = {
        {"nothing known", std::nullopt, std::nullopt, std::nullopt, shell::MainWindow::wizard},
        {"hub checkout without python", "/k", std::nullopt, std::nullopt, shell::MainWindow::chat},
        {"KIV_HOME set", std::nullopt, " /k ", std::nullopt, shell::MainWindow::chat},
        {"KIV_HOME blanks", std::nullopt, " \t ", std::nullopt, shell::MainWindow::wizard},
        {"KIV_HOME empty", std::nullopt, "", std::nullopt, shell::MainWindow::wizard},
        {"KIV_HOME not UTF-8", std::nullopt, "/k\xff", std::nullopt, shell::MainWindow::wizard},
        {"chat.json checkout", std::nullopt, std::nullopt, R"({"kiv_home": "/k"})",
         shell::MainWindow::chat},
        {"chat.json empty checkout", std::nullopt, std::nullopt, R"({"kiv_home": ""})",
         shell::MainWindow::wizard},
        {"chat.json python only", std::nullopt, std::nullopt, R"({"python": "/p"})",
         shell::MainWindow::wizard},
        {"chat.json broken", std::nullopt, std::nullopt, "{", shell::MainWindow::wizard},
        {"KIV_HOME blanks and chat.json", std::nullopt, "  ", R"({"kiv_home": "/k"})",
         shell::MainWindow::chat},
    };
    for (const Case& c : cases) {
        // Clears the file left by the row before. On the first row there is none, which fs::remove
        // reports by returning false and not by throwing.
        fs::remove(chat);
        if (c.chat_json) {
            test::write_text(chat, *c.chat_json);
        }
        core::Settings settings;
        if (c.hub_kiv_home) {
            settings.hub.kiv_home = fs::path(*c.hub_kiv_home);
        }
        Env env;
        if (c.kiv_home_env) {
            env.values["KIV_HOME"] = *c.kiv_home_env;
        }
        EXPECT_EQ(shell::choose_main_window(settings, env.lookup(), chat), c.expected) << c.name;
    }
}

// No first run (settings.json exists), no KIV_HOME in the process.
void no_first_run(StartWorld& w, const std::string& settings = "{}") {
    ::unsetenv("KIV_HOME");
    // Has to be written before start(), because a start without it opens the wizard and the lists
    // of created windows below would differ.
    write_file(w.default_data() / "settings.json", settings);
}

// The tests compare the whole list, so a window opened by mistake fails them as surely as one that
// never opened.
std::vector<std::string> created(StartWorld& w) {
    return w.backend().created_labels();
}

TEST(RunEvents, ReopenWithoutVisibleWindowsOpensTheWizardWhenNoCheckoutIsKnown) {
    StartWorld w;
    no_first_run(w);
    ASSERT_TRUE(w.start()) << w.start_error;
    ASSERT_TRUE(w.backend().reopen());
    // The loop handles the reopen on its own thread, so the window is polled for and not expected
    // at once.
    ASSERT_TRUE(test::wait_until([&] { return w.backend().window("wizard").has_value(); }));
    EXPECT_EQ(created(w), (std::vector<std::string>{"panel", "wizard"}));
}

// The checkout comes from the settings file alone. Compared with the test above, only that value
// changes the choice from wizard to chat.
TEST(RunEvents, ReopenOpensAChatWindowForASavedCheckout) {
    StartWorld w;
    no_first_run(w, R"({"hub": {"kiv_home": "/k"}})");
    ASSERT_TRUE(w.start()) << w.start_error;
    ASSERT_TRUE(w.backend().reopen());
    ASSERT_TRUE(test::wait_until([&] { return w.backend().window("chat-1").has_value(); }));
    EXPECT_EQ(created(w), (std::vector<std::string>{"panel", "chat-1"}));
}

// Leaves out no_first_run() on purpose: the first run opens the wizard, and that is the visible
// window this test needs.
TEST(RunEvents, ReopenWithAVisibleWindowDoesNothing) {
    StartWorld w;
    ASSERT_TRUE(w.start()) << w.start_error; // the wizard is open
    ASSERT_TRUE(w.backend().reopen());
    // There is no change to wait for when nothing should happen, so the loop gets to finish its
    // work before the list is compared.
    ASSERT_TRUE(w.backend().settle());
    EXPECT_EQ(created(w), (std::vector<std::string>{"panel", "wizard"}));
}

TEST(SecondLaunch, BringsTheVisibleSettingsWindowForwardAndOpensNothing) {
    StartWorld w;
    w.single_instance = true;
    no_first_run(w);
    ASSERT_TRUE(w.start()) << w.start_error;
    shell::open_settings_window(w.app(), *w.services);
    ASSERT_TRUE(w.backend().window("settings"));
    // Minimized and without focus first; otherwise the wait below could succeed before the second
    // launch had done anything.
    ASSERT_TRUE(w.backend().minimize("settings"));
    ASSERT_TRUE(w.backend().lose_focus("settings"));

    // Reports the launch to the running app directly, with no second process. The argument and
    // folder are arbitrary, and the expected result does not depend on them.
    w.app().second_launch({"--anything"}, "/somewhere");
    ASSERT_TRUE(test::wait_until([&] {
        auto s = w.backend().window("settings");
        return s && !s->minimized && s->focused;
    }));
    // Gives a wrongly opened window time to appear before the list is checked.
    ASSERT_TRUE(w.backend().settle());
    EXPECT_EQ(created(w), (std::vector<std::string>{"panel", "settings"}));
}

// A visible panel does not count as a window to bring forward, so the launch still has to open
// one, and with no known checkout that is the wizard.
TEST(SecondLaunch, OpensAWindowWhenOnlyThePanelIsVisible) {
    StartWorld w;
    w.single_instance = true;
    no_first_run(w);
    ASSERT_TRUE(w.start()) << w.start_error;
    // The lambda is called on the spot to build the click event, with the tray icon's place as a
    // 32 by 32 rectangle at x 1800.
    ASSERT_TRUE(w.backend().click_tray(shell::tray_id, [] {
        ui::TrayEvent e;
        e.rect = ui::Rect{ui::PhysicalPosition{1800, 0}, ui::PhysicalSize{32, 32}};
        return e;
    }()));
    // Reads the panel without checking that it exists; the start has already created it, as the
    // lists of created windows above show.
    ASSERT_TRUE(test::wait_until([&] { return w.backend().window("panel")->visible; }));

    w.app().second_launch({}, "/");
    ASSERT_TRUE(test::wait_until([&] { return w.backend().window("wizard").has_value(); }));
}

// A failed visibility query must not end the search or count as a yes. The settings window is
// open, yet the app falls back to opening the wizard.
TEST(SecondLaunch, AWindowThatCannotSayWhetherItIsVisibleIsPassedOver) {
    StartWorld w;
    w.single_instance = true;
    no_first_run(w);
    ASSERT_TRUE(w.start()) << w.start_error;
    shell::open_settings_window(w.app(), *w.services);
    ASSERT_TRUE(w.backend().window("settings"));
    // The panel is passed over without a question; the settings window's
    // answer fails.
    w.backend().fail_next(Op::window_is_visible, "gone");
    w.app().second_launch({}, "/");
    ASSERT_TRUE(test::wait_until([&] { return w.backend().window("wizard").has_value(); }));
}

} // namespace
} // namespace kiv::startup_test
