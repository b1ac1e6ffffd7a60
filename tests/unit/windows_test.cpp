/*
 * Opens chat, settings and wizard windows on a headless backend and checks what the openers and
 * close handlers leave behind. Each test builds its own ShellApp, calls an opener or requests a
 * close, then reads the window records, the log lines or the list of activation policies. A close
 * is followed by settle() before its results are read. Where a terminal is stopped on another
 * thread, wait_until polls for the end state. The sessions added under a window's label tie a
 * scripted child to that window.
 */
#include <algorithm>
#include <gtest/gtest.h>
#include <thread>

#include "shell/window_openers.h"
#include "unit/platform_fixture.h"
#include "windows_fixture.h"

namespace kiv::shell_test {
namespace {

using platform::headless::Op;
using shell::open_chat_window;
using shell::open_settings_window;
using shell::open_wizard_window;
using test::wait_until;

// Counts exact matches of a whole line, so a line with extra text around the wanted words does not
// count. It relies on log_lines() having cut the time stamps off. Tests compare with 1 to catch a
// message logged twice as well as one that is missing, and with 0 for one that must not appear.
int count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// Gives the policies set so far, in order, not just the current one. An empty result therefore
// means the Dock icon was not touched, and a repeated value means it was set again.
std::vector<ui::ActivationPolicy> docks(ShellApp& s) {
    return s.backend().activation_policies();
}

// In these tests a chat window's opening records regular, and the close of the last one records
// accessory.
constexpr auto regular = ui::ActivationPolicy::regular;
constexpr auto accessory = ui::ActivationPolicy::accessory;

// ---------------------------------------------------------------- openers

TEST(WindowOpeners, SettingsWindowIsBuiltOnceAndBroughtForward) {
    ShellApp s;
    s.on_main([&] { open_settings_window(s.app(), *s.services); });
    auto w = s.backend().window("settings");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->options.page, "index.html");
    EXPECT_EQ(w->options.title, "kiv Settings");
    EXPECT_EQ(w->options.inner_size, (ui::LogicalSize{560, 660}));
    EXPECT_EQ(w->options.min_inner_size, (ui::LogicalSize{460, 420}));
    EXPECT_TRUE(w->options.center);
    EXPECT_TRUE(w->options.native_file_drop);
    EXPECT_FALSE(w->options.background_color);
    EXPECT_FALSE(w->options.on_navigation);
    EXPECT_FALSE(w->options.on_new_window);
    EXPECT_TRUE(w->focused);

    // Minimizing first gives the second open something to undo. Without it the checks below would
    // pass even if the opener left an existing window alone.
    ASSERT_TRUE(s.backend().minimize("settings"));
    s.on_main([&] { open_settings_window(s.app(), *s.services); });
    // Fetched again so that the checks read the window as it is after the second open.
    w = s.backend().window("settings");
    EXPECT_FALSE(w->minimized);
    EXPECT_TRUE(w->visible);
    EXPECT_TRUE(w->focused);
    // One creation for two calls shows that the second call reused the window instead of closing
    // and rebuilding it.
    EXPECT_EQ(s.backend().created_labels(), std::vector<std::string>{"settings"});
    EXPECT_EQ(*s.backend().request_media("settings", ui::MediaKind::camera),
              ui::MediaDecision::deny);
    // The settings window leaves the Dock icon alone.
    EXPECT_TRUE(docks(s).empty());

    // Closing it logs once, at the request, and lets it close.
    ASSERT_TRUE(s.backend().request_close("settings"));
    ASSERT_TRUE(s.backend().settle());
    EXPECT_FALSE(s.backend().window("settings"));
    EXPECT_EQ(count(s.log_lines(), "settings window closed"), 1);
}

TEST(WindowOpeners, WizardOpensOnceWithItsGuards) {
    ShellApp s;
    s.on_main([&] { open_wizard_window(s.app(), *s.services); });
    s.on_main([&] { open_wizard_window(s.app(), *s.services); });
    // One line for two calls: the call that finds the wizard already open must not log again.
    EXPECT_EQ(count(s.log_lines(), "setup wizard opened"), 1);
    EXPECT_EQ(s.backend().created_labels(), std::vector<std::string>{"wizard"});

    auto w = s.backend().window("wizard");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->options.page, "index.html#wizard");
    EXPECT_EQ(w->options.title, "Set up kiv");
    EXPECT_EQ(w->options.inner_size, (ui::LogicalSize{880, 640}));
    EXPECT_EQ(w->options.min_inner_size, (ui::LogicalSize{700, 520}));
    EXPECT_TRUE(w->options.center);
    EXPECT_FALSE(w->options.native_file_drop);
    EXPECT_TRUE(docks(s).empty());

    // The wizard's own page is the one address here that must be let through. It shows that the
    // guard tells addresses apart and does not refuse them all.
    const std::string own = s.app().content_origin() + "/index.html#wizard";
    EXPECT_TRUE(*s.backend().navigate("wizard", own));
    for (const char* outside :
         {"https://example.com/", "file:///etc/passwd", "kiv://evil/x", "javascript:alert(1)"}) {
        // The result has two layers: whether the request could be made, and then the answer. The
        // first is asserted so that a failed request is not dereferenced or taken for a refusal.
        auto allowed = s.backend().navigate("wizard", outside);
        ASSERT_TRUE(allowed) << allowed.error();
        EXPECT_FALSE(*allowed) << outside;
    }
    // The app's own address is used on purpose: navigation to it is allowed, so the refusal here
    // is about opening a window and not about where it leads.
    auto opened = s.backend().request_new_window("wizard", own);
    ASSERT_TRUE(opened);
    EXPECT_FALSE(*opened);
    for (auto kind :
         {ui::MediaKind::camera, ui::MediaKind::microphone, ui::MediaKind::camera_and_microphone}) {
        EXPECT_EQ(*s.backend().request_media("wizard", kind), ui::MediaDecision::deny);
    }
}

TEST(WindowOpeners, WindowsThatCannotBeBuiltAreLogged) {
    ShellApp s;
    // The 2 makes two creations in a row fail, one for each opener below.
    s.backend().fail_next(Op::create_window, "no display", 2);
    s.on_main([&] { open_settings_window(s.app(), *s.services); });
    s.on_main([&] { open_wizard_window(s.app(), *s.services); });
    const auto lines = s.log_lines();
    EXPECT_EQ(count(lines, "the settings window could not open: no display"), 1);
    EXPECT_EQ(count(lines, "the setup wizard could not open: no display"), 1);
    // The success line must come after the build, or a failed wizard would be logged as opened.
    EXPECT_EQ(count(lines, "setup wizard opened"), 0);
    EXPECT_TRUE(s.labels().empty());
}

TEST(WindowOpeners, ChatWindowsAreNumberedAndShowTheDockIcon) {
    ShellApp s;
    s.on_main([&] { open_chat_window(s.app(), *s.services); });
    auto w = s.backend().window("chat-1");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->options.page, "index.html#chat");
    EXPECT_EQ(w->options.title, "kiv");
    EXPECT_EQ(w->options.inner_size, (ui::LogicalSize{1000, 680}));
    EXPECT_EQ(w->options.min_inner_size, (ui::LogicalSize{480, 320}));
    EXPECT_EQ(w->options.background_color, (ui::Rgba{5, 7, 26, 255}));
    EXPECT_FALSE(w->options.native_file_drop);
    EXPECT_FALSE(w->options.center);
    EXPECT_FALSE(w->options.position);
    EXPECT_TRUE(w->focused);
    EXPECT_EQ(docks(s), std::vector<ui::ActivationPolicy>{regular});

    // A page in a chat window opens nothing and stays on the app's content.
    auto opened = s.backend().request_new_window("chat-1", "https://example.com/");
    ASSERT_TRUE(opened);
    EXPECT_FALSE(*opened);
    EXPECT_FALSE(*s.backend().navigate("chat-1", "https://example.com/"));
    EXPECT_TRUE(*s.backend().navigate("chat-1", s.app().content_origin() + "/index.html#chat"));
    EXPECT_EQ(*s.backend().request_media("chat-1", ui::MediaKind::microphone),
              ui::MediaDecision::deny);

    // A failed build uses its number up and leaves the Dock icon as it was.
    s.backend().fail_next(Op::create_window, "out of memory");
    s.on_main([&] { open_chat_window(s.app(), *s.services); });
    EXPECT_EQ(count(s.log_lines(), "a chat window could not open: out of memory"), 1);
    // Still the single entry from chat-1: the failed build added neither a second regular nor an
    // accessory.
    EXPECT_EQ(docks(s).size(), 1u);

    s.on_main([&] { open_chat_window(s.app(), *s.services); });
    // Three openings were tried, and the failed one took number 2, so this window is chat-3 and
    // there is no chat-2.
    EXPECT_TRUE(s.backend().window("chat-3"));

    // Closed windows give their numbers back to nobody.
    ASSERT_TRUE(s.backend().request_close("chat-1"));
    ASSERT_TRUE(s.backend().request_close("chat-3"));
    ASSERT_TRUE(s.backend().settle());
    EXPECT_TRUE(s.labels().empty());
    s.on_main([&] { open_chat_window(s.app(), *s.services); });
    // With no window left, chat-1 would be free again, but the counter goes on from 3 to 4. A
    // label is thus not reused while the app runs, which matters because sessions are looked up by
    // label.
    EXPECT_EQ(s.labels(), std::vector<std::string>{"chat-4"});
}

TEST(WindowOpeners, NewChatWindowCascadesFromTheFocusedChatWindow) {
    HeadlessBackend::Options options;
    options.monitors = HeadlessBackend::default_monitors();
    // At a scale of 2, points and pixels differ, so a missing conversion shows up in the position
    // checked below.
    for (auto& m : options.monitors) {
        m.scale_factor = 2;
    }
    ShellApp s(options);
    s.on_main([&] { open_chat_window(s.app(), *s.services); });
    auto chat1 = s.app().get_window("chat-1");
    ASSERT_TRUE(chat1);
    // Its frame at (100, 100) points: (200, 200) physical pixels.
    ASSERT_TRUE(chat1->set_position(ui::PhysicalPosition{200, 200}));
    s.on_main([&] { open_chat_window(s.app(), *s.services); });
    auto chat2 = s.backend().window("chat-2");
    ASSERT_TRUE(chat2);
    // The pixel position 200 divided by the scale of 2 gives 100 points, and the cascade step adds
    // 28, which makes 128 on both axes. Taking the pixels for points would give 228.
    EXPECT_EQ(chat2->options.position, (ui::LogicalPosition{128, 128}));

    // With the settings window focused, the window system centres it.
    s.on_main([&] { open_settings_window(s.app(), *s.services); });
    // Asserted because the next check depends on it: if chat-2 still had the focus, the new window
    // would cascade and the test would fail for the wrong reason.
    ASSERT_TRUE(s.backend().window("settings")->focused);
    s.on_main([&] { open_chat_window(s.app(), *s.services); });
    EXPECT_FALSE(s.backend().window("chat-3")->options.position);

    // A focused chat window whose place cannot be read: centred as well.
    ASSERT_TRUE(s.backend().focus("chat-3"));
    s.backend().fail_next(Op::window_outer_position, "unknown");
    s.on_main([&] { open_chat_window(s.app(), *s.services); });
    EXPECT_FALSE(s.backend().window("chat-4")->options.position);
}

TEST(WindowOpeners, OpenersHideThePanelAndWorkOffTheMainThread) {
    ShellApp s;
    auto panel = platform::test_support::window_options("panel");
    ASSERT_TRUE(s.app().create_window(panel));
    ASSERT_TRUE(s.backend().window("panel")->visible);

    // A second launch opens its window from a runtime thread.
    std::thread([&] { open_chat_window(s.app(), *s.services); }).join();
    // join() returns once the opener has, and the window is checked with no settle() in between.
    // The opener must therefore have finished its work before it returns, even when called from
    // another thread.
    EXPECT_FALSE(s.backend().window("panel")->visible);
    EXPECT_TRUE(s.backend().window("chat-1"));
    EXPECT_TRUE(s.backend().thread_violations().empty());

    // Both openers have the same signature, so the list holds plain function pointers. The panel
    // has to be shown again on each pass because the opener before has hidden it.
    for (auto open : {open_settings_window, open_wizard_window}) {
        ASSERT_TRUE(s.app().get_window("panel")->show());
        std::thread([&] { open(s.app(), *s.services); }).join();
        EXPECT_FALSE(s.backend().window("panel")->visible);
    }
    EXPECT_TRUE(s.backend().window("settings"));
    EXPECT_TRUE(s.backend().window("wizard"));
}

TEST(WindowOpeners, NoChatWindowWhileQuitting) {
    ShellApp s;
    // Set before the opener runs, since the opener looks at this flag before it does anything that
    // shows.
    s.chats->quitting = true;
    s.on_main([&] { open_chat_window(s.app(), *s.services); });
    EXPECT_TRUE(s.labels().empty());
    EXPECT_TRUE(docks(s).empty());
    // The refused call did not take a number. This differs from a failed build, which does use one
    // up.
    EXPECT_EQ(s.chats->next_window.load(), 1u);
}

// ---------------------------------------------------------------- window events

TEST(WindowEvents, ClosingAChatWindowStopsItsTerminalFirst) {
    ShellApp s;
    s.on_main([&] { open_chat_window(s.app(), *s.services); });
    auto session = s.add_session("chat-1");
    // Holding the key keeps the child alive, so the state between the close request and the end of
    // the terminal can be examined. It must be released later, or the thread that sends the key
    // would wait for good.
    session->hold_quit_key();

    ASSERT_TRUE(s.backend().request_close("chat-1"));
    ASSERT_TRUE(s.backend().settle());
    // Hidden at once, still there while its terminal stops.
    auto w = s.backend().window("chat-1");
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->visible);
    EXPECT_TRUE(session->closing);
    // The key is sent on another thread, so its arrival is polled for. The count goes up before
    // the gate is reached, which is why it can be 1 while the key is still held.
    ASSERT_TRUE(wait_until([&] { return session->quit_keys == 1; }));

    // A second close while the stop runs starts no second stop.
    ASSERT_TRUE(s.backend().request_close("chat-1"));
    ASSERT_TRUE(s.backend().settle());
    EXPECT_TRUE(s.backend().window("chat-1"));

    session->release_quit_key();
    // The window and the session are waited for separately, so the test does not depend on which
    // of them goes first.
    ASSERT_TRUE(wait_until([&] { return !s.backend().window("chat-1"); }));
    ASSERT_TRUE(wait_until([&] { return !s.has_session("chat-1"); }));
    ASSERT_TRUE(s.backend().settle());
    // Still 1 after two close requests, which proves that the second one did not send the key
    // again. No kill was needed because the child ended on the key.
    EXPECT_EQ(session->quit_keys, 1);
    EXPECT_EQ(session->kills, 0);
    // It was the last chat window: the Dock icon goes.
    EXPECT_EQ(docks(s), (std::vector<ui::ActivationPolicy>{regular, accessory}));
}

TEST(WindowEvents, ATerminalThatIgnoresTheQuitKeyIsKilled) {
    ShellApp s;
    s.on_main([&] { open_chat_window(s.app(), *s.services); });
    auto session = s.add_session("chat-1");
    // Set before the close is requested, because the flag is a plain bool that the stopping thread
    // reads. With it set, the quit key returns without an exit state, so only the kill can end the
    // child.
    session->ignores_quit_key = true;
    ASSERT_TRUE(s.backend().request_close("chat-1"));
    ASSERT_TRUE(wait_until([&] { return !s.backend().window("chat-1"); }));
    // Read without a further wait: the window goes only after the terminal has been stopped, so
    // the kill has already been counted.
    EXPECT_EQ(session->kills, 1);
}

TEST(WindowEvents, AChatWindowWhoseTerminalEndedClosesAtOnce) {
    ShellApp s;
    s.on_main([&] { open_chat_window(s.app(), *s.services); });
    auto session = s.add_session("chat-1");
    // The exit state is set before the close, so the handler finds nothing to stop: it sends no
    // key, does not mark the session as closing and does not hold the window back.
    session->set_exit(chat::PtyExit{true, 0, std::nullopt});
    ASSERT_TRUE(s.backend().request_close("chat-1"));
    ASSERT_TRUE(s.backend().settle());
    EXPECT_FALSE(s.backend().window("chat-1"));
    EXPECT_FALSE(s.has_session("chat-1"));
    EXPECT_EQ(session->quit_keys, 0);
    EXPECT_FALSE(session->closing);
}

TEST(WindowEvents, ADestroyedChatWindowStopsItsTerminalInTheBackground) {
    ShellApp s;
    s.on_main([&] { open_chat_window(s.app(), *s.services); });
    auto session = s.add_session("chat-1");
    // A destroyed window cannot be held open as a requested close can, so the stop has to go on
    // without it.
    ASSERT_TRUE(s.app().get_window("chat-1")->destroy());
    ASSERT_TRUE(s.backend().settle());
    // The session leaves the map while its child may still be running. The test's own shared
    // pointer lets it watch the end afterwards.
    EXPECT_FALSE(s.has_session("chat-1"));
    ASSERT_TRUE(wait_until([&] { return session->exit_state().has_value(); }));
    EXPECT_TRUE(session->closing);
    // Safe to read at once, because the fake counts the key before it sets the exit state that was
    // waited for.
    EXPECT_EQ(session->quit_keys, 1);
}

TEST(WindowEvents, TheDockIconFollowsTheChatWindows) {
    ShellApp s;
    s.on_main([&] { open_chat_window(s.app(), *s.services); });
    s.on_main([&] { open_chat_window(s.app(), *s.services); });
    s.on_main([&] { open_settings_window(s.app(), *s.services); });
    ASSERT_TRUE(s.backend().request_close("chat-1"));
    ASSERT_TRUE(s.backend().settle());
    // One regular for each chat window opened. The settings window added nothing, and neither did
    // closing chat-1, since chat-2 is still open.
    EXPECT_EQ(docks(s), (std::vector<ui::ActivationPolicy>{regular, regular}));
    // The settings window does not keep the Dock icon.
    ASSERT_TRUE(s.backend().request_close("chat-2"));
    ASSERT_TRUE(s.backend().settle());
    EXPECT_EQ(docks(s), (std::vector<ui::ActivationPolicy>{regular, regular, accessory}));
    EXPECT_TRUE(s.backend().window("settings"));
}

TEST(WindowEvents, WhileQuittingTheDockIconIsLeftAlone) {
    ShellApp s;
    s.on_main([&] { open_chat_window(s.app(), *s.services); });
    // Set only after the window is open, because the opener refuses to work while quitting.
    s.chats->quitting = true;
    ASSERT_TRUE(s.backend().request_close("chat-1"));
    ASSERT_TRUE(s.backend().settle());
    EXPECT_FALSE(s.backend().window("chat-1"));
    // The last chat window has gone, which would otherwise add accessory to the list.
    EXPECT_EQ(docks(s), std::vector<ui::ActivationPolicy>{regular});
}

TEST(WindowEvents, AFailedDockChangeIsLogged) {
    ShellApp s;
    s.backend().fail_next(Op::set_activation_policy, "no dock");
    s.on_main([&] { open_chat_window(s.app(), *s.services); });
    // The window stays open: a failed policy change is reported but does not undo the opening.
    EXPECT_TRUE(s.backend().window("chat-1"));
    EXPECT_EQ(
        count(s.log_lines(), "the taskbar listing of the windows could not be changed: no dock"),
        1);
}

TEST(WindowEvents, ClosingTheWizardCancelsItsStepAndStopsItsTerminal) {
    ShellApp s;
    s.on_main([&] { open_wizard_window(s.app(), *s.services); });
    // The flag is shared between the wizard's state and the test, so it can still be read here
    // after the close handler has run.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    *s.wizard->running.lock() = cancel;
    auto session = s.add_session("wizard");
    // A session under another label, there to show that the wizard's close stops its own terminal
    // and no other.
    auto chat_session = s.add_session("chat-7");

    ASSERT_TRUE(s.backend().request_close("wizard"));
    ASSERT_TRUE(s.backend().settle());
    // The wizard's close is not held back.
    EXPECT_FALSE(s.backend().window("wizard"));
    // Cancelling is done by the time the events have settled, while the end of the terminal is
    // waited for below.
    EXPECT_TRUE(cancel->load());
    EXPECT_FALSE(s.has_session("wizard"));
    ASSERT_TRUE(wait_until([&] { return session->exit_state().has_value(); }));
    EXPECT_EQ(session->quit_keys, 1);
    // Nothing else is touched.
    EXPECT_TRUE(s.has_session("chat-7"));
    EXPECT_EQ(chat_session->quit_keys, 0);
    EXPECT_TRUE(docks(s).empty());

    // Without a running step or a terminal, closing it changes nothing.
    s.on_main([&] { open_wizard_window(s.app(), *s.services); });
    ASSERT_TRUE(s.backend().request_close("wizard"));
    ASSERT_TRUE(s.backend().settle());
    EXPECT_FALSE(s.backend().window("wizard"));
}

} // namespace
} // namespace kiv::shell_test
