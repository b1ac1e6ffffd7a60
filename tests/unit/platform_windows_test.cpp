/*
 * Drives the ui layer (windows, menus, trays, monitors, dialogs and system services) against a
 * headless backend that stands in for the desktop toolkit. Tests act through ui::App and its
 * handles, then read the recorded state from the backend, or play the user by asking it to close a
 * window, choose a menu item or answer a dialog. Handlers write to journals, and since events
 * arrive asynchronously, a test calls settle or polls with wait_until before it reads them. Many
 * cases also check that work asked for from other threads reaches the toolkit on the main thread.
 */
#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

#include "platform_fixture.h"
#include "support/wait.h"

namespace kiv::platform {
namespace {

using namespace test_support;
using headless::HeadlessBackend;
using headless::Op;

std::string kind_name(ui::WindowEvent::Kind kind) {
    switch (kind) {
    case ui::WindowEvent::Kind::close_requested:
        return "close requested";
    case ui::WindowEvent::Kind::destroyed:
        return "destroyed";
    case ui::WindowEvent::Kind::focused:
        return "focused";
    case ui::WindowEvent::Kind::unfocused:
        return "unfocused";
    }
    // Reached only for a value outside the kinds listed above.
    return "?";
}

// Starts a fresh headless app for each test, with app-wide window and menu handlers that log to
// two journals. Both handlers are set on the builder before it is moved into start, so they also
// see the events of the first window a test creates.
class WindowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto builder = test_builder();
        builder.on_window_event([this](const ui::Window& w, ui::WindowEvent& e) {
            // A call on the wrong thread adds a line of its own instead of failing here, so a test
            // can count such lines at the end.
            if (!w.app() || !w.app()->on_main_thread()) {
                events_.add("off the main thread");
            }
            events_.add("app: " + w.label() + " " + kind_name(e.kind()));
        });
        builder.on_menu_event([this](ui::App& app, const ui::MenuEvent& e) {
            // The prefix appears only off the main thread, so comparing with the bare id checks
            // the thread as well.
            menu_events_.add((app.on_main_thread() ? "" : "off main: ") + e.id);
        });
        run_ = start(std::move(builder), stay_in_tray());
        ASSERT_TRUE(run_);
    }

    ui::App& app() { return run_->app(); }
    HeadlessBackend& backend() { return run_->backend(); }

    std::unique_ptr<headless::HeadlessApp> run_;
    Journal events_;
    Journal menu_events_;
};

TEST_F(WindowsTest, WindowsAreBuiltAsAskedAndFoundByLabel) {
    ui::WindowOptions chat = window_options("chat-1");
    chat.page = "index.html#chat";
    chat.inner_size = {1000, 680};
    chat.min_inner_size = ui::LogicalSize{480, 320};
    chat.background_color = ui::Rgba{5, 7, 26, 255};
    chat.native_file_drop = false;
    chat.position = ui::LogicalPosition{128, 128};
    auto window = app().create_window(chat);
    ASSERT_TRUE(window) << window.error();
    ASSERT_TRUE(app().create_window(window_options("settings")));

    auto state = backend().window("chat-1");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->options.page, "index.html#chat");
    EXPECT_EQ(state->options.background_color, (ui::Rgba{5, 7, 26, 255}));
    EXPECT_FALSE(state->options.native_file_drop);
    // Positions and sizes are asked for in logical units and recorded in physical pixels. The
    // numbers match because the scale factor here is 1.0.
    EXPECT_EQ(state->position, (ui::PhysicalPosition{128, 128}));
    EXPECT_EQ(state->size, (ui::PhysicalSize{1000, 680}));

    auto found = app().get_window("chat-1");
    ASSERT_TRUE(found);
    // Handles compare by the window they refer to, so a lookup by label equals the handle that
    // create_window returned.
    EXPECT_EQ(*found, *window);
    EXPECT_FALSE(app().get_window("chat-2"));
    std::vector<std::string> labels;
    for (const auto& w : app().windows()) {
        labels.push_back(w.label());
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"chat-1", "settings"}));

    // A label can belong to only one live window. The second request fails and names the label.
    auto twice = app().create_window(window_options("settings"));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "a window labelled settings exists already");
    // A label containing a space is refused.
    EXPECT_FALSE(app().create_window(window_options("bad label")));
}

TEST_F(WindowsTest, HandleCallsFromAnyThreadRunOnTheMainThread) {
    auto window = app().create_window(window_options("settings"));
    ASSERT_TRUE(window);
    // Each call has to return its result to this thread although the work is done on the main one,
    // so hide() is already visible to the is_visible() that follows. The join comes before the
    // backend is inspected.
    std::thread([&] {
        EXPECT_TRUE(window->hide());
        // The dereference opens the Result, so this checks the reported visibility and not merely
        // that the call succeeded.
        EXPECT_FALSE(*window->is_visible());
        EXPECT_TRUE(window->show());
        EXPECT_TRUE(window->set_focus());
        EXPECT_TRUE(*window->is_focused());
        EXPECT_TRUE(window->set_size(ui::LogicalSize{320, 80}));
        EXPECT_TRUE(window->set_position(ui::LogicalPosition{10, 20}));
        EXPECT_EQ(*window->outer_position(), (ui::PhysicalPosition{10, 20}));
        EXPECT_EQ(*window->scale_factor(), 1.0);
        EXPECT_TRUE(window->unminimize());
    }).join();
    EXPECT_EQ(backend().window("settings")->size, (ui::PhysicalSize{320, 80}));
    EXPECT_TRUE(backend().thread_violations().empty());
}

TEST(HeadlessChecks, AToolkitCallOffTheMainThreadIsCaught) {
    HeadlessBackend::Options options;
    // The violation below is deliberate, so it has to be recorded instead of ending the test
    // process.
    options.abort_on_thread_violation = false;
    auto run = start(test_builder(), stay_in_tray(), options);
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->app().create_window(window_options("settings")));
    // Straight into the backend from the test thread, past the app.
    (void)run->backend().hide_window(run->app().get_window("settings")->id());
    EXPECT_EQ(run->backend().thread_violations(), std::vector<std::string>{"hide_window"});
}

TEST_F(WindowsTest, AHandlerMayRefuseAClose) {
    // The handler is stored with the window and can outlive this test body, so the flag and the
    // journal are shared with it instead of captured by reference.
    auto refuse = std::make_shared<std::atomic<bool>>(true);
    auto own = std::make_shared<Journal>();
    auto window = app().create_window(
        window_options("chat-1"), [refuse, own](const ui::Window& w, ui::WindowEvent& e) {
            // Focus events are left out so that the journal holds only the steps of closing, whose
            // exact count is checked below.
            if (e.kind() == ui::WindowEvent::Kind::focused) {
                return;
            }
            own->add(w.label() + " " + kind_name(e.kind()));
            if (e.kind() == ui::WindowEvent::Kind::close_requested && *refuse) {
                e.prevent_close();
            }
        });
    ASSERT_TRUE(window);
    ASSERT_TRUE(backend().request_close("chat-1"));
    // The close request is handled asynchronously. Without settling first, the window could still
    // be there simply because nothing had happened yet.
    ASSERT_TRUE(backend().settle());
    EXPECT_TRUE(backend().window("chat-1")) << "the close was refused";
    EXPECT_EQ(own->lines(), std::vector<std::string>{"chat-1 close requested"});

    *refuse = false;
    ASSERT_TRUE(window->close());
    // The three lines are the refused request, the accepted request and the destruction, so index
    // 2 is the last of them.
    ASSERT_TRUE(test::wait_until([&] { return own->size() == 3; }));
    EXPECT_EQ(own->lines()[2], "chat-1 destroyed");
    EXPECT_FALSE(backend().window("chat-1"));
    auto lines = events_.lines();
    // The app-wide handler sees the same events as the window's own: two requests, of which one
    // was refused, and a single destruction.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "app: chat-1 close requested"), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "app: chat-1 destroyed"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "off the main thread"), 0);

    // The handle keeps meaning that window, even when the label comes back.
    ASSERT_TRUE(app().create_window(window_options("chat-1")));
    auto gone = window->show();
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "the window chat-1 is gone");
}

TEST_F(WindowsTest, DestroyRaisesNoCloseRequest) {
    auto window = app().create_window(window_options("wizard"));
    ASSERT_TRUE(window);
    // Called from another thread, destroy still has to have taken effect by the time it returns,
    // because the label is looked up right after the join.
    std::thread([&] { EXPECT_TRUE(window->destroy()); }).join();
    EXPECT_FALSE(app().get_window("wizard"));
    // Events may reach the journal after destroy has returned. Polling and then settling lets them
    // arrive, so that the count of zero close requests means something.
    ASSERT_TRUE(test::wait_until([&] { return events_.size() >= 2; }));
    ASSERT_TRUE(backend().settle());
    auto lines = events_.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "app: wizard close requested"), 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "app: wizard destroyed"), 1);
    // The window is gone by now, so a second destroy reports a failure.
    EXPECT_FALSE(window->destroy());
}

TEST_F(WindowsTest, FocusMovesAndIsReported) {
    ASSERT_TRUE(app().create_window(window_options("panel", true, true)));
    ASSERT_TRUE(app().create_window(window_options("settings", true, true)));
    // Creating settings has already taken the focus from panel. After this call neither window has
    // it, so focusing panel next raises no second unfocused event for settings.
    ASSERT_TRUE(backend().lose_focus("settings"));
    ASSERT_TRUE(backend().focus("panel"));
    ASSERT_TRUE(app().get_window("panel")->hide());
    ASSERT_TRUE(backend().settle());
    std::vector<std::string> focus;
    for (const auto& line : events_.lines()) {
        // This matches both kinds of line, because "unfocused" contains "focused".
        if (line.find("focused") != std::string::npos) {
            focus.push_back(line);
        }
    }
    // In order: panel is created, settings is created and takes over the focus (two lines),
    // settings loses it, panel is focused again, and hiding panel takes it away.
    EXPECT_EQ(focus, (std::vector<std::string>{"app: panel focused", "app: panel unfocused",
                                               "app: settings focused", "app: settings unfocused",
                                               "app: panel focused", "app: panel unfocused"}));
}

TEST_F(WindowsTest, InjectedFailuresReachTheCaller) {
    backend().fail_next(Op::create_window, "no display");
    auto window = app().create_window(window_options("settings"));
    ASSERT_FALSE(window);
    EXPECT_EQ(window.error(), "no display");
    EXPECT_FALSE(app().get_window("settings")) << "a failed build leaves nothing behind";
    // The injected failure was used up by the first attempt, and the label is free again, so the
    // same request now succeeds.
    window = app().create_window(window_options("settings"));
    ASSERT_TRUE(window);
    backend().fail_next(Op::window_is_visible, "unknown", 1);
    // This tests the Result, not the visibility inside it: the first call fails by injection, and
    // the next one carries an answer again.
    EXPECT_FALSE(window->is_visible());
    EXPECT_TRUE(window->is_visible());
}

TEST_F(WindowsTest, WebViewRules) {
    ui::WindowOptions chat = window_options("chat-1");
    // Navigation is allowed only within the app's own content, so the calls to navigate below
    // really test is_app_content.
    chat.on_navigation = [this](const std::string& url) {
        return app().is_app_content(url);
    };
    chat.on_new_window = [](const std::string&) {
        return false;
    };
    chat.on_media_capture = [](ui::MediaKind) {
        return ui::MediaDecision::deny;
    };
    ASSERT_TRUE(app().create_window(chat));
    ASSERT_TRUE(app().create_window(window_options("settings")));

    EXPECT_EQ(app().content_origin(), "kiv://app");
    EXPECT_TRUE(*backend().navigate("chat-1", "kiv://app/index.html#chat"));
    // Scheme and host are compared without regard to case.
    EXPECT_TRUE(*backend().navigate("chat-1", "KIV://APP/index.html"));
    EXPECT_FALSE(*backend().navigate("chat-1", "https://example.com/"));
    // The host only begins with "app", so a plain prefix comparison with the origin would wrongly
    // accept it.
    EXPECT_FALSE(*backend().navigate("chat-1", "kiv://app.evil/index.html"));
    // A user part before the host makes the address count as foreign, even though the host itself
    // is "app".
    EXPECT_FALSE(*backend().navigate("chat-1", "kiv://user@app/"));
    EXPECT_FALSE(*backend().request_new_window("chat-1", "https://example.com/"));
    EXPECT_EQ(*backend().request_media("chat-1", ui::MediaKind::camera), ui::MediaDecision::deny);
    // Without rules: navigation and the backend's default are allowed,
    // capture is denied.
    EXPECT_TRUE(*backend().navigate("settings", "https://example.com/"));
    EXPECT_TRUE(*backend().request_new_window("settings", "https://example.com/"));
    EXPECT_EQ(*backend().request_media("settings", ui::MediaKind::microphone),
              ui::MediaDecision::deny);
}

TEST_F(WindowsTest, MenusAreBuiltChangedAndChosen) {
    auto status = app().create_item(ui::MenuItemSpec::plain("hub.status", "Hub", false));
    auto run_hub = app().create_item(ui::MenuItemSpec::check("hub.run", "Run the hub"));
    auto sep = app().create_item(ui::MenuItemSpec::separator());
    auto quit = app().create_item(ui::MenuItemSpec::plain("quit", "Quit kiv", true, "CmdOrCtrl+Q"));
    auto guard = app().create_item(ui::MenuItemSpec::plain("guard.status", "Guard", false));
    // Every item is a Result, and all of them are checked here before any is dereferenced below.
    ASSERT_TRUE(status && run_hub && sep && quit && guard);
    auto menu = app().create_menu({*status, *run_hub, *sep, *quit});
    ASSERT_TRUE(menu);
    auto tray = app().create_tray(ui::TrayOptions{"kiv", {}, true, "kiv", *menu, false, {}});
    ASSERT_TRUE(tray);

    // The menu and its items are changed from another thread after the tray has taken the menu, so
    // the edits must reach the live menu and not a copy made when it was created.
    std::thread([&] {
        EXPECT_TRUE(menu->insert(*guard, 1));
        EXPECT_TRUE(status->set_text("Hub: up"));
        EXPECT_TRUE(run_hub->set_checked(true));
        EXPECT_TRUE(quit->set_enabled(false));
    }).join();
    auto entries = backend().menu(menu->id());
    // Inserting guard at 1 moves the later items down by one: status 0, guard 1, run 2, separator
    // 3, quit 4.
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].spec.text, "Hub: up");
    EXPECT_EQ(entries[1].spec.id, "guard.status");
    EXPECT_TRUE(entries[2].spec.checked);
    EXPECT_EQ(entries[3].spec.kind, ui::MenuItemKind::separator);
    EXPECT_FALSE(entries[4].spec.enabled);
    EXPECT_EQ(entries[4].spec.accelerator, "CmdOrCtrl+Q");

    // An item can be in a menu only once, so this fails although position 0 is valid.
    auto again = menu->insert(*guard, 0);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "the item is in the menu already");
    ASSERT_TRUE(menu->remove(*guard));
    EXPECT_FALSE(menu->remove(*guard));
    // Removing guard left four items, so the valid positions are 0 to 4. 9 is refused, and 4
    // appends.
    auto past_end = menu->insert(*guard, 9);
    ASSERT_FALSE(past_end);
    EXPECT_EQ(past_end.error(), "position 9 is past the end of the menu (4 items)");
    ASSERT_TRUE(menu->insert(*guard, 4)) << "the end is a position";
    auto items = menu->items();
    ASSERT_TRUE(items);
    EXPECT_EQ(items->back().id(), "guard.status");

    ASSERT_TRUE(backend().choose_menu_item("hub.run"));
    // quit was disabled from the other thread above, while hub.status was created disabled.
    // Neither choice raises an event, so the journal holds only hub.run.
    EXPECT_FALSE(backend().choose_menu_item("quit")) << "disabled";
    EXPECT_FALSE(backend().choose_menu_item("hub.status")) << "disabled";
    ASSERT_TRUE(backend().settle());
    EXPECT_EQ(menu_events_.lines(), std::vector<std::string>{"hub.run"});
}

TEST_F(WindowsTest, TheAppMenuWithSubmenusAndStandardItems) {
    auto settings =
        app().create_item(ui::MenuItemSpec::plain("settings", "Settings…", true, "CmdOrCtrl+,"));
    auto copy = app().create_item(ui::MenuItemSpec::standard(ui::PredefinedItem::copy));
    ASSERT_TRUE(settings && copy);
    auto kiv = app().create_menu({*settings, *copy});
    ASSERT_TRUE(kiv);
    // A menu is put into a menu bar through a submenu item: the items go into a menu, the submenu
    // wraps it, and the bar holds the submenu.
    auto submenu = app().create_submenu("kiv", *kiv);
    ASSERT_TRUE(submenu);
    auto bar = app().create_menu({*submenu});
    ASSERT_TRUE(bar);
    ASSERT_TRUE(app().set_app_menu(*bar));
    EXPECT_EQ(backend().app_menu(), bar->id());
    // The chosen item sits one level down, inside the submenu, and its event still arrives under
    // its own id.
    ASSERT_TRUE(backend().choose_menu_item("settings"));
    ASSERT_TRUE(backend().settle());
    EXPECT_EQ(menu_events_.lines(), std::vector<std::string>{"settings"});
}

TEST(Tray, ClicksReachTheTrayHandlerOnTheMainThread) {
    // Shared with the tray's handler, which is stored in the app and so must not refer to a local
    // variable.
    auto clicks = std::make_shared<Journal>();
    auto run = start(test_builder(), stay_in_tray());
    ASSERT_TRUE(run);
    ui::TrayOptions options;
    options.id = "kiv";
    options.icon = {0x89, 'P', 'N', 'G'};
    options.icon_is_template = true;
    options.tooltip = "kiv";
    options.menu_on_left_click = false;
    options.on_event = [clicks](ui::App& app, const ui::TrayEvent& e) {
        // The position is a variant, and std::get throws if it holds another kind. The click below
        // is built with a physical position to match.
        const auto& pos = std::get<ui::PhysicalPosition>(e.rect.position);
        clicks->add(std::string(app.on_main_thread() ? "" : "off main ") +
                    (e.button == ui::MouseButton::left ? "left " : "right ") +
                    std::to_string(pos.x) + "," + std::to_string(pos.y));
    };
    auto tray = run->app().create_tray(options);
    ASSERT_TRUE(tray);
    // The id is the key that tray_by_id uses, so a second tray with the same one is refused.
    EXPECT_FALSE(run->app().create_tray(options)) << "one tray per id";
    ui::TrayEvent click;
    click.button = ui::MouseButton::left;
    click.state = ui::ButtonState::up;
    click.rect = ui::Rect{ui::PhysicalPosition{2000, 0}, ui::PhysicalSize{48, 48}};
    ASSERT_TRUE(run->backend().click_tray("kiv", click));
    ASSERT_TRUE(run->backend().settle());
    EXPECT_EQ(clicks->lines(), std::vector<std::string>{"left 2000,0"});

    auto found = run->app().tray_by_id("kiv");
    ASSERT_TRUE(found);
    // The tray is changed through a handle found by id, not the one create_tray returned. The
    // backend state read below shows that both mean the same tray.
    ASSERT_TRUE(found->set_tooltip("kiv · Hub up · Normal"));
    ASSERT_TRUE(found->set_highlight(true));
    ASSERT_TRUE(found->set_menu_on_left_click(true));
    auto state = run->backend().tray("kiv");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->spec.tooltip, "kiv · Hub up · Normal");
    EXPECT_TRUE(state->highlighted);
    EXPECT_TRUE(state->spec.menu_on_left_click);
    EXPECT_TRUE(state->spec.icon_is_template);
    EXPECT_FALSE(run->app().tray_by_id("other"));
}

TEST(Monitors, LookupsByPointAndPrimary) {
    HeadlessBackend::Options options;
    // The monitors stand side by side in physical pixels: left covers x from 0 to 1919 and right
    // starts at 1920. So x = 2000 falls on right, and x = -5 is on neither.
    ui::Monitor left{"left", {0, 0}, {1920, 1080}, {{0, 25}, {1920, 1055}}, 1.0, true};
    ui::Monitor right{"right", {1920, 0}, {2880, 1800}, {{1920, 50}, {2880, 1750}}, 2.0, false};
    options.monitors = {left, right};
    auto run = start(test_builder(), stay_in_tray(), options);
    ASSERT_TRUE(run);
    EXPECT_EQ((*run->app().monitor_from_point(2000, 0))->name, "right");
    EXPECT_EQ((*run->app().monitor_from_point(0, 0))->name, "left");
    // The lookup gives an optional inside a Result. Here the call succeeds and finds no monitor,
    // whereas the injected failure at the end of the test makes the Result itself fail.
    EXPECT_FALSE(*run->app().monitor_from_point(-5, 0));
    EXPECT_EQ((*run->app().primary_monitor())->name, "left");
    run->backend().set_monitors({right});
    // The only monitor left is not marked as primary, so the answer is empty instead of falling
    // back to that one.
    EXPECT_FALSE(*run->app().primary_monitor());
    run->backend().fail_next(Op::monitors, "no display");
    EXPECT_FALSE(run->app().monitor_from_point(0, 0));
}

TEST(SystemServices, ActivationPolicyAndOpener) {
    auto run = start(test_builder(), stay_in_tray());
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->app().set_activation_policy(ui::ActivationPolicy::accessory));
    std::thread([&] {
        EXPECT_TRUE(run->app().set_activation_policy(ui::ActivationPolicy::regular));
        EXPECT_TRUE(run->app().open_path("/tmp/app.log"));
    }).join();
    // Both changes are recorded in the order they were made, although they came from different
    // threads.
    EXPECT_EQ(run->backend().activation_policies(),
              (std::vector<ui::ActivationPolicy>{ui::ActivationPolicy::accessory,
                                                 ui::ActivationPolicy::regular}));
    ASSERT_TRUE(run->app().open_url("https://example.com/"));
    run->backend().fail_next(Op::open_url, "no browser");
    auto failed = run->app().open_url("https://example.com/b");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "no browser");
    // The address that failed to open is not listed, so only successful calls count as opened.
    EXPECT_EQ(run->backend().opened(),
              (std::vector<std::string>{"path:/tmp/app.log", "url:https://example.com/"}));
}

TEST(Dialogs, AnswersComeOnceOnAWorkerThread) {
    auto run = start(test_builder(), stay_in_tray());
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->app().create_window(window_options("settings")));
    auto answers = std::make_shared<Journal>();
    ui::MessageDialog question{ui::MessageKind::warning,
                               "Quit kiv?",
                               "Quitting kiv also stops the hub.",
                               {"Quit kiv", "Cancel"},
                               std::nullopt};
    // The callback notes which thread it runs on. Answers are expected on a worker, unlike window,
    // menu and tray events, which come on the main thread.
    ASSERT_TRUE(run->app().show_message(question, [answers, app = &run->app()](ui::DialogAnswer a) {
        answers->add(std::string(app->on_main_thread() ? "main " : "worker ") +
                     a.button.value_or("dismissed") + (a.confirmed ? " confirmed" : ""));
    }));
    // show_message returns without waiting for the dialog to appear, so the test polls until the
    // backend has one open.
    ASSERT_TRUE(test::wait_until([&] { return run->backend().open_dialog().has_value(); }));
    auto shown = *run->backend().open_dialog();
    EXPECT_EQ(shown.message.title, "Quit kiv?");
    EXPECT_EQ(shown.message.kind, ui::MessageKind::warning);
    EXPECT_EQ(shown.message.buttons, (std::vector<std::string>{"Quit kiv", "Cancel"}));
    ASSERT_TRUE(run->backend().answer_dialog(shown.dialog, ui::DialogAnswer{"Quit kiv", true}));
    // The first answer settled the dialog. A second one is refused, so the callback cannot run
    // twice.
    EXPECT_FALSE(run->backend().answer_dialog(shown.dialog, ui::DialogAnswer{}));
    ASSERT_TRUE(test::wait_until([&] { return answers->size() == 1; }));
    EXPECT_EQ(answers->lines()[0], "worker Quit kiv confirmed");

    // A dialog that cannot be shown is dropped with its callback.
    run->backend().fail_next(Op::show_message_dialog, "no display");
    // The call itself still succeeds, because the failure happens later, when the dialog is due to
    // be shown. The caller therefore gets neither an error nor an answer.
    ASSERT_TRUE(run->app().show_message(
        ui::MessageDialog{ui::MessageKind::error, "Hub log", "x", {}, "settings"},
        [answers](ui::DialogAnswer) { answers->add("late"); }));
    ASSERT_TRUE(run->backend().settle());
    // The answered dialog is still listed, so a count of 1 means that the second one was never
    // added.
    EXPECT_EQ(run->backend().dialogs().size(), 1u);
    EXPECT_EQ(answers->size(), 1u);
}

TEST(Dialogs, TheFolderPickerCanBeAwaitedOffTheMainThread) {
    auto run = start(test_builder(), stay_in_tray());
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->app().create_window(window_options("chat-1")));
    // pick_folder_and_wait blocks until there is an answer, so it runs on the blocking pool while
    // this thread plays the user.
    auto waiting = run->app().runtime().spawn_blocking([&] {
        return run->app().pick_folder_and_wait(
            ui::FolderDialog{"Choose your kiv checkout (KIV_HOME)", "/root", "chat-1"});
    });
    ASSERT_TRUE(test::wait_until([&] { return run->backend().open_dialog().has_value(); }));
    auto shown = *run->backend().open_dialog();
    EXPECT_EQ(shown.parent, "chat-1");
    EXPECT_EQ(shown.folder.starting_folder, std::filesystem::path("/root"));
    ASSERT_TRUE(run->backend().choose_folder(shown.dialog, base::fail("not a local path")));
    auto choice = waiting.wait();
    // Two layers again: the outer Result says that the task ran, and the inner one is the picker's
    // answer, here the failure passed in above.
    ASSERT_TRUE(choice);
    ASSERT_FALSE(*choice);
    EXPECT_EQ(choice->error(), "not a local path");

    // Waiting on the main thread would block the thread that has to show the picker. The call must
    // return an error at once instead, or this test would hang.
    auto on_main = run->app().call_on_main([&]() -> base::Result<std::string> {
        auto c = run->app().pick_folder_and_wait(ui::FolderDialog{});
        return c ? std::string("answered") : c.error();
    });
    EXPECT_EQ(*on_main, "the folder picker cannot be awaited on the main thread");

    // Quitting answers a picker still open, so its waiter does not hang.
    auto pending = run->app().runtime().spawn_blocking(
        [&] { return run->app().pick_folder_and_wait(ui::FolderDialog{}); });
    // The picker has to be open before exit is called, otherwise the test would cover a picker
    // that was never shown.
    ASSERT_TRUE(test::wait_until([&] { return run->backend().open_dialog().has_value(); }));
    ASSERT_TRUE(run->app().exit(0));
    auto ended = pending.wait();
    ASSERT_TRUE(ended);
    ASSERT_FALSE(*ended);
    EXPECT_EQ(ended->error(), "the app is quitting");
}

TEST(Dialogs, DialogsQueuedBehindTheExitAreNotShownAndPickersAreAnswered) {
    auto run = start(test_builder(), stay_in_tray());
    ASSERT_TRUE(run);
    auto answers = std::make_shared<Journal>();
    // The main thread is held until the exit and the dialogs are queued,
    // so that they come to it in that order at one go.
    Gate held;
    // This task occupies the main thread until the gate opens, so everything posted after it piles
    // up in order: first the exit, then the two dialogs.
    ASSERT_TRUE(run->app().post([&held] { held.wait(); }));
    ASSERT_TRUE(run->app().exit(0));
    // pick_folder must return while the main thread is held, so its success only means that the
    // request was queued.
    ASSERT_TRUE(run->app().pick_folder(ui::FolderDialog{}, [answers](ui::FolderChoice choice) {
        answers->add(choice ? "chosen" : choice.error());
    }));
    ASSERT_TRUE(run->app().show_message(
        ui::MessageDialog{ui::MessageKind::info, "Hub log", "x", {}, std::nullopt},
        [answers](ui::DialogAnswer) { answers->add("message answered"); }));
    held.open();
    EXPECT_EQ(run->wait_exit(), 0);
    // Only the picker is answered, with an error, because someone may be waiting for it. The
    // message dialog is dropped without its callback being called, so the journal ends with one
    // line and not two.
    ASSERT_TRUE(test::wait_until([&] { return answers->size() == 1; }));
    EXPECT_EQ(answers->lines(), std::vector<std::string>{"the app is quitting"});
    EXPECT_TRUE(run->backend().dialogs().empty());
}

} // namespace
} // namespace kiv::platform
