// The application menu and every action of the tray menu and the app menu
// on the headless backend: what runs, what the user is asked or told, and
// whether a fresh snapshot follows.

#include <gtest/gtest.h>

#include "commands_fixture.h"
#include "support/wait.h"
#include "update/updates.h"

namespace kiv::commands_test {
namespace {

using platform::headless::DialogRecord;
using platform::headless::MenuEntry;

// The menus as "id text [accelerator]", submenus indented.
void describe(HeadlessBackend& backend, ui::MenuId menu, const std::string& indent,
              std::vector<std::string>& out) {
    // Walks depth first and appends to one shared list, so the lines of a submenu directly follow
    // its heading, two blanks further in.
    for (const MenuEntry& e : backend.menu(menu)) {
        const ui::MenuItemSpec& s = e.spec;
        switch (s.kind) {
        case ui::MenuItemKind::separator:
            out.push_back(indent + "---");
            break;
        case ui::MenuItemKind::predefined:
            // A predefined item is identified by its number alone, in the same form that
            // predefined() builds for the expected lines.
            out.push_back(indent + "<" + std::to_string(static_cast<int>(s.predefined)) + ">");
            break;
        case ui::MenuItemKind::submenu:
            out.push_back(indent + s.text + ":");
            describe(backend, s.submenu, indent + "  ", out);
            break;
        // Disabled and checked states are written only when present. An expected line without a
        // suffix therefore also claims that the item is enabled and unchecked.
        default:
            out.push_back(indent + s.id + " " + s.text +
                          (s.accelerator.empty() ? "" : " " + s.accelerator) +
                          (s.enabled ? "" : " (disabled)") + (s.checked ? " (checked)" : ""));
        }
    }
}

// Must format exactly as the predefined branch of describe() does, or the two lists cannot match.
std::string predefined(ui::PredefinedItem item) {
    return "<" + std::to_string(static_cast<int>(item)) + ">";
}

TEST(AppMenu, FourSubmenusWithTheAppsItems) {
    CommandsApp app;
    auto menu = app.backend().app_menu();
    // Stops the test here, because the menu is dereferenced two lines below.
    ASSERT_TRUE(menu);
    std::vector<std::string> lines;
    describe(app.backend(), *menu, "", lines);
    using P = ui::PredefinedItem;
    const std::vector<std::string> expected = {
        "kiv:",
        "  " + predefined(P::about),
        "  updates Check for Updates\u2026",
        "  ---",
        "  settings Settings\u2026 CmdOrCtrl+,",
        "  wizard Set up kiv\u2026",
        "  ---",
        "  " + predefined(P::services),
        "  ---",
        "  " + predefined(P::hide),
        "  " + predefined(P::hide_others),
        "  " + predefined(P::show_all),
        "  ---",
        "  quit.ask Quit kiv CmdOrCtrl+Q",
        "File:",
        "  chat.new New Chat Window CmdOrCtrl+N",
        "  ---",
        "  " + predefined(P::close_window),
        "Edit:",
        "  " + predefined(P::undo),
        "  " + predefined(P::redo),
        "  ---",
        "  " + predefined(P::cut),
        "  " + predefined(P::copy),
        "  " + predefined(P::paste),
        "Window:",
        "  " + predefined(P::minimize),
        "  " + predefined(P::zoom),
        "  ---",
        "  " + predefined(P::fullscreen),
        "  ---",
        "  " + predefined(P::bring_all_to_front),
    };
    EXPECT_EQ(lines, expected);
    // Counts bytes, not characters, and catches accidental edits to the text, which other tests
    // compare only with itself.
    EXPECT_EQ(std::string(shell::quit_question_text).size(), 225u);
}

// Runs the app without pages and drives its menu handler. A test picks an item with choose() and
// then reads the effects: windows, opened targets, dialogs, settings, and the number of snapshots
// emitted since the last count.
class MenuActions : public ::testing::Test {
protected:
    // Static because it runs in the constructor's initializer list, before app exists.
    static CommandsApp::Options no_pages() {
        CommandsApp::Options options;
        options.pages = {};
        return options;
    }

    MenuActions() : app(no_pages()) {}

    void SetUp() override { app.listen("panel"); }

    // Calls the handler on the main thread with any id, so ids that no menu contains can be tried
    // too. It then lets the backend settle. A failed ASSERT in here leaves only this helper, not
    // the test that called it.
    void choose(const std::string& id) {
        ASSERT_TRUE(app.app().call_on_main([&]() -> base::Status {
            shell::on_menu_event(app.app(), *app.services, ui::MenuEvent{id});
            return {};
        }));
        ASSERT_TRUE(app.backend().settle());
    }

    // Snapshots emitted since the last look (what reaches a page is
    // coalesced, so the emissions are counted where they are made).
    int new_events() {
        // Settles first so that emissions still on their way are included. Reading also moves the
        // baseline: a second call right after the first returns 0.
        EXPECT_TRUE(app.backend().settle());
        const auto all = shell::snapshots_emitted();
        const int fresh = static_cast<int>(all - events_seen_);
        events_seen_ = all;
        return fresh;
    }

    std::vector<DialogRecord> dialogs() { return app.backend().dialogs(); }

    CommandsApp app;

private:
    // Declared after app and therefore initialized after it, so snapshots emitted while the app
    // was being built are not counted. The counter belongs to the process, which is why a baseline
    // is needed at all.
    std::uint64_t events_seen_ = shell::snapshots_emitted();
};

TEST_F(MenuActions, OpenersAndWindows) {
    choose("log");
    EXPECT_EQ(new_events(), 1);
    EXPECT_EQ(app.backend().opened().back(), "path:" + app.core->logger->path().string());

    choose("settings");
    EXPECT_EQ(new_events(), 1);
    EXPECT_TRUE(app.backend().window("settings"));

    // Two choices and one count: neither the wizard nor a new chat window emits a snapshot, unlike
    // the settings window above.
    choose("wizard");
    choose("chat.new");
    EXPECT_EQ(new_events(), 0);
    EXPECT_TRUE(app.backend().window("wizard"));
    EXPECT_TRUE(app.backend().window("chat-1"));

    // Without a resolved hub the hub log explains itself in a dialog.
    choose("hub.log");
    EXPECT_EQ(new_events(), 1);
    ASSERT_EQ(dialogs().size(), 1u);
    EXPECT_EQ(dialogs()[0].message.title, "Hub log");

    // The count taken before the choice proves that the last entry is new and not left over from
    // opening the log.
    const std::size_t opened = app.backend().opened().size();
    choose("guard.camera");
    EXPECT_EQ(new_events(), 1);
    EXPECT_EQ(app.backend().opened().size(), opened + 1);
    EXPECT_TRUE(app.backend().opened().back().ends_with("Privacy_Camera"));

    // Without an updater key the check says so and nothing is emitted.
    choose("updates");
    EXPECT_EQ(new_events(), 0);
    ASSERT_EQ(dialogs().size(), 2u);
    EXPECT_EQ(dialogs()[1].message.title, update::update_dialog_title);

    // Unknown ids do nothing.
    choose("nothing");
    choose("");
    EXPECT_EQ(new_events(), 0);
    EXPECT_EQ(dialogs().size(), 2u);
}

TEST_F(MenuActions, SleepItemsApplyAndStoreTheModeWithoutADialog) {
    // The order matters for the end of the test: the file and the tray are checked against the
    // last choice, and the lid item, chosen first, must have lost its check again.
    choose("sleep.lid");
    EXPECT_EQ(app.core->settings.lock()->sleep_mode, core::SleepMode::keep_awake_lid_closed);
    choose("sleep.normal");
    EXPECT_EQ(app.core->settings.lock()->sleep_mode, core::SleepMode::normal);
    choose("sleep.ac");
    EXPECT_EQ(app.core->settings.lock()->sleep_mode, core::SleepMode::keep_awake_on_ac);
    // One snapshot for each of the three choices, counted together.
    EXPECT_EQ(new_events(), 3);
    EXPECT_TRUE(dialogs().empty());
    EXPECT_NE(app.settings_file().find("keep_awake_on_ac"), std::string::npos);
    // The tray's check moved with the snapshot.
    auto tray = app.services->tray;
    EXPECT_TRUE(app.backend().item(tray->sleep_ac.item())->spec.checked);
    EXPECT_FALSE(app.backend().item(tray->sleep_lid.item())->spec.checked);
}

TEST_F(MenuActions, LaunchAtLoginTogglesAndShowsTheRefusal) {
    // Not registered: switching on is refused here (no installed copy).
    choose("login");
    EXPECT_EQ(new_events(), 1);
    ASSERT_EQ(dialogs().size(), 1u);
    // Copied, because dialogs() returns a temporary vector and a reference to its element would
    // not be kept alive.
    const DialogRecord d = dialogs()[0];
    EXPECT_EQ(d.message.kind, ui::MessageKind::error);
    EXPECT_EQ(d.message.title, "Launch at login");
    EXPECT_TRUE(d.message.text.starts_with(
        "The autostart entry could not be changed: Launch at login needs"))
        << d.message.text;
    EXPECT_TRUE(d.message.buttons.empty());

    // Waiting for approval counts as on: the item switches it off.
    app.core->login.lock()->status = core::LoginStatus::requires_approval;
    // The app's own record, set just before, and the fake system's answer have to agree, or the
    // toggle would start from two different states.
    app.login_items->current = platform::login_item_status::requires_approval;
    choose("login");
    EXPECT_EQ(new_events(), 1);
    // The list covers the whole test, so it also shows that the refused attempt above never got as
    // far as a register call.
    EXPECT_EQ(app.login_items->calls(), std::vector<std::string>{"unregister"});
    EXPECT_EQ(app.core->login.lock()->status, core::LoginStatus::not_registered);
    EXPECT_EQ(dialogs().size(), 1u);
}

TEST_F(MenuActions, HubSwitchAndLockRunOnThreadsOfTheirOwn) {
    choose("hub.run");
    // The work happens on another thread, so the settling in choose() is not enough and the result
    // is polled for.
    ASSERT_TRUE(test::wait_until([&] { return app.core->settings.lock()->run_hub; }));
    // Polling with new_events() is harmless while it returns 0. The call that returns 1 uses up
    // the emission, so the count after the lock request starts afresh.
    ASSERT_TRUE(test::wait_until([&] { return new_events() == 1; }));

    choose("guard.lock");
    ASSERT_TRUE(test::wait_until([&] { return dialogs().size() == 1; }));
    EXPECT_EQ(dialogs()[0].message.title, "Lock now");
    EXPECT_EQ(dialogs()[0].message.kind, ui::MessageKind::error);
    EXPECT_EQ(dialogs()[0].message.text,
              "kiv may not be locked: the hub's configuration is not resolved yet");
    // A refused lock still emits one snapshot, besides showing the dialog.
    EXPECT_EQ(new_events(), 1);

    // The switch again: off.
    choose("hub.run");
    ASSERT_TRUE(test::wait_until([&] { return !app.core->settings.lock()->run_hub; }));
}

TEST_F(MenuActions, QuitFromTheTrayDoesNotAsk) {
    // Sets up the very state in which the app menu's item would ask, so the missing dialog below
    // says something about the tray's item.
    app.core->supervisor.lock()->switch_on = true;
    choose("quit");
    EXPECT_EQ(app.run->wait_exit(), std::optional<int>(0));
    EXPECT_TRUE(dialogs().empty());
}

TEST_F(MenuActions, QuitFromTheAppMenuAsksWhileTheHubSwitchIsOn) {
    app.core->supervisor.lock()->switch_on = true;
    // Through the app menu's own item, as the user chooses it.
    ASSERT_TRUE(app.backend().choose_menu_item("quit.ask"));
    // The question appears some time after the choice, and the optional may be dereferenced only
    // once it holds a dialog.
    ASSERT_TRUE(test::wait_until([&] { return app.backend().open_dialog().has_value(); }));
    DialogRecord question = *app.backend().open_dialog();
    EXPECT_EQ(question.message.kind, ui::MessageKind::warning);
    EXPECT_EQ(question.message.title, "Quit kiv?");
    EXPECT_EQ(question.message.text, shell::quit_question_text);
    EXPECT_EQ(question.message.buttons, (std::vector<std::string>{"Quit kiv", "Cancel"}));

    ASSERT_TRUE(app.backend().answer_dialog(question.dialog, ui::DialogAnswer{"Cancel", false}));
    ASSERT_TRUE(app.backend().settle());
    // That something does not happen can only be watched for a limited time; 200 ms without an
    // exit counts as staying.
    EXPECT_FALSE(app.run->wait_exit(std::chrono::milliseconds(200)));

    // Asking again shows that Cancel left nothing behind that would block the next question.
    ASSERT_TRUE(app.backend().choose_menu_item("quit.ask"));
    ASSERT_TRUE(test::wait_until([&] { return app.backend().open_dialog().has_value(); }));
    // Read anew because the second question must be answered by its own dialog id.
    question = *app.backend().open_dialog();
    ASSERT_TRUE(app.backend().answer_dialog(question.dialog, ui::DialogAnswer{"Quit kiv", true}));
    EXPECT_EQ(app.run->wait_exit(), std::optional<int>(0));
}

// The switch is left as a fresh app has it, which is off, so the same item that asks in the test
// above exits with code 0 straight away.
TEST_F(MenuActions, QuitFromTheAppMenuQuitsAtOnceWhileTheSwitchIsOff) {
    ASSERT_TRUE(app.backend().choose_menu_item("quit.ask"));
    EXPECT_EQ(app.run->wait_exit(), std::optional<int>(0));
    EXPECT_TRUE(dialogs().empty());
}

TEST(QuitAnswer, OnlyTheConfirmingAnswerQuits) {
    struct Case {
        ui::DialogAnswer answer;
        bool quits;
    };
    // Either sign is enough: the button named "Quit kiv" quits even with confirmed false, and
    // confirmed true quits whatever the button is called, or with none at all. Only an answer with
    // neither sign keeps the app running.
    const std::vector<Case> cases = {
        {.answer = {.button = "Quit kiv", .confirmed = true}, .quits = true},
        {.answer = {.button = "Quit kiv", .confirmed = false}, .quits = true},
        {.answer = {.button = std::nullopt, .confirmed = true}, .quits = true},
        {.answer = {.button = "OK", .confirmed = true}, .quits = true},
        {.answer = {.button = "Yes", .confirmed = true}, .quits = true},
        {.answer = {.button = "Cancel", .confirmed = false}, .quits = false},
        {.answer = {.button = std::nullopt, .confirmed = false}, .quits = false},
    };
    for (const Case& c : cases) {
        // Each case needs an app of its own, since a case that quits ends the one it ran in.
        CommandsApp app;
        shell::on_quit_answer(app.app(), *app.services, c.answer);
        // The cases that quit get up to 20 seconds, so a slow machine does not fail them. The two
        // that stay are watched for 200 ms.
        EXPECT_EQ(app.run->wait_exit(std::chrono::milliseconds(c.quits ? 20000 : 200)).has_value(),
                  c.quits)
            << c.answer.button.value_or("(none)");
    }
}

} // namespace
} // namespace kiv::commands_test
