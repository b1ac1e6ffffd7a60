// Stopping terminals: the quit key, the kill of the process group, and the
// windows and the quit that stop them.

#include "chat/pty_exit.h"
#include "integration/chat_pty_fixture.h"

namespace kiv::chat_pty_test {
namespace {

TEST(ChatPtyStop, TheQuitKeyEndsTheTuiAndTheAppsOwnEndIsNotReported) {
    ChatPtyApp t;
    t.started("chat-1");
    ASSERT_TRUE(t.output_has("chat-1", "size"));
    auto session = t.session("chat-1");
    chat::close_and_stop_session(session);
    const auto record = session->exit_state();
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, (chat::PtyExit{true, 0u, std::nullopt})); // it left by itself
    EXPECT_TRUE(session->closing);
    // Neither a report nor a second close: the app ended it itself.
    EXPECT_TRUE(t.backend().window("chat-1"));
    EXPECT_TRUE(t.exits("chat-1").empty());
    // A closing window's terminal is not started again.
    EXPECT_EQ(t.start("chat-1").json(), "kiv tui is closing in this window.");
    // Stopping it again finds it ended and returns at once.
    chat::stop_session(*session);
}

TEST(ChatPtyStop, ATuiThatIgnoresTheQuitKeyIsKilledWithItsWholeGroup) {
    ChatPtyApp t;
    t.fake.write_config({{"tui", {{"ignore_quit", true}}}});
    t.started("chat-1");
    ASSERT_TRUE(t.output_has("chat-1", "size"));
    (void)t.write("chat-1", "!bg 120\r");
    // After the echo of the command ("!bg 120\r") comes its answer.
    ASSERT_TRUE(t.output_has("chat-1", "\rbg "));
    const std::string text = t.output("chat-1");
    const pid_t helper = std::stoi(text.substr(text.find("\rbg ") + 4));
    ASSERT_FALSE(process_gone(helper));

    auto session = t.session("chat-1");
    chat::stop_session(*session);
    const auto record = session->exit_state();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->signal, chat::signal_text(SIGKILL));
    EXPECT_FALSE(record->code);
    EXPECT_NE(t.output("chat-1").find("quit ignored"), std::string::npos);
    // The process it started in its group went with it.
    EXPECT_TRUE(wait_until([&] { return process_gone(helper); }));
    // Not closing: the page hears of the kill.
    ASSERT_TRUE(wait_until([&] { return !t.exits("chat-1").empty(); }));
    EXPECT_EQ(t.exits("chat-1")[0]["signal"], chat::signal_text(SIGKILL));
}

TEST(ChatPtyStop, ClosingAChatWindowStopsItsTerminalThenTheWindowGoes) {
    ChatPtyApp t;
    t.started("chat-1");
    ASSERT_TRUE(t.output_has("chat-1", "size"));
    auto session = t.session("chat-1");
    ASSERT_TRUE(t.backend().request_close("chat-1"));
    ASSERT_TRUE(wait_until([&] { return !t.backend().window("chat-1"); }));
    ASSERT_TRUE(wait_until([&] { return !t.session("chat-1"); }));
    ASSERT_TRUE(session->exit_state());
    EXPECT_TRUE(session->exit_state()->success);
    EXPECT_TRUE(t.exits("chat-1").empty());
}

TEST(ChatPtyStop, ADestroyedWindowsTerminalIsStoppedInTheBackground) {
    ChatPtyApp t;
    t.fake.write_config({{"tui", {{"ignore_quit", true}}}});
    t.started("chat-2");
    ASSERT_TRUE(t.output_has("chat-2", "size"));
    auto session = t.session("chat-2");
    ASSERT_TRUE(t.app().get_window("chat-2")->destroy());
    ASSERT_TRUE(wait_until([&] { return !t.session("chat-2"); }));
    ASSERT_TRUE(wait_until([&] { return session->exit_state().has_value(); }));
    EXPECT_TRUE(session->closing);
    EXPECT_EQ(session->exit_state()->signal, chat::signal_text(SIGKILL));
}

TEST(ChatPtyStop, WhileTheAppQuitsNoEndIsReportedOrClosesAWindow) {
    ChatPtyApp t;
    t.started("chat-1");
    t.started("chat-2");
    ASSERT_TRUE(t.output_has("chat-1", "size"));
    ASSERT_TRUE(t.output_has("chat-2", "size"));
    t.chats->quitting = true;
    (void)t.write("chat-1", "!exit 0\r");
    (void)t.write("chat-2", "!exit 1\r");
    ASSERT_TRUE(t.ended("chat-1"));
    ASSERT_TRUE(t.ended("chat-2"));
    // The sinks have run once the reports were taken out of the sessions.
    ASSERT_TRUE(wait_until([&] {
        for (const char* label : {"chat-1", "chat-2"}) {
            auto s = t.session(label);
            std::lock_guard lock(s->output_state->mutex);
            if (s->output_state->on_exit) {
                return false;
            }
        }
        return true;
    }));
    EXPECT_TRUE(t.backend().window("chat-1"));
    EXPECT_TRUE(t.exits("chat-1").empty());
    EXPECT_TRUE(t.exits("chat-2").empty());
}

} // namespace
} // namespace kiv::chat_pty_test
