// A reloaded chat page re-attaches to its running terminal interface.

#include "integration/chat_pty_fixture.h"

namespace kiv::chat_pty_test {
namespace {

std::string bytes_text(const ui::Body& body) {
    const auto& bytes = std::get<ui::Bytes>(body);
    return std::string(bytes.begin(), bytes.end());
}

// Text `first` and later `second` in the output of the window's page.
bool in_order(ChatPtyApp& t, const std::string& label, const std::string& first,
              const std::string& second) {
    return wait_until([&] {
        const std::string text = t.output(label);
        const auto at = text.find(first);
        return at != std::string::npos && text.find(second, at + first.size()) != std::string::npos;
    });
}

TEST(ChatPtyReattach, AReloadedPageGetsTheModesAndARepaintNotANewChild) {
    ChatPtyApp t;
    t.fake.write_config({{"tui", {{"modes", {"\x1b[?1049h", "\x1b[?1h", "\x1b[?25l"}}}}});
    t.started("chat-1");
    ASSERT_TRUE(t.output_has("chat-1", "size 24x80"));
    const auto pid = t.session("chat-1")->pid;

    ASSERT_TRUE(t.backend().reload("chat-1"));
    t.started("chat-1");
    // The replay comes first, alone; then the TUI redraws for a size one
    // row smaller, and again once the size is put back.
    ASSERT_TRUE(wait_until([&] { return !t.messages("chat-1", output_channel).empty(); }));
    EXPECT_EQ(bytes_text(t.messages("chat-1", output_channel)[0]), "\x1b[?25l\x1b[?1049h\x1b[?1h");
    EXPECT_TRUE(in_order(t, "chat-1", "winch 23x80\r\n", "winch 24x80\r\n"));
    EXPECT_EQ(t.tui_starts(), 1u);
    EXPECT_EQ(t.session("chat-1")->pid, pid);

    // Output and input now belong to the new page.
    EXPECT_EQ(t.write("chat-1", "after reload").json(), nullptr);
    ASSERT_TRUE(t.output_has("chat-1", "after reload"));
}

TEST(ChatPtyReattach, APageOfAnotherSizeResizesOnce) {
    ChatPtyApp t;
    t.started("chat-1");
    ASSERT_TRUE(t.output_has("chat-1", "size 24x80"));
    ASSERT_TRUE(t.backend().reload("chat-1"));
    t.started("chat-1", 100, 30);
    ASSERT_TRUE(t.output_has("chat-1", "winch 30x100\r\n"));
    // Nothing was known of its modes, so nothing was replayed.
    EXPECT_EQ(bytes_text(t.messages("chat-1", output_channel)[0]).rfind("winch 30x100", 0), 0u);
    (void)t.write("chat-1", "!size\r");
    ASSERT_TRUE(t.output_has("chat-1", "size 30x100\r\n"));
}

TEST(ChatPtyReattach, AOneRowTerminalRepaintsThroughItsWidth) {
    ChatPtyApp t;
    t.started("chat-1", 80, 1);
    ASSERT_TRUE(t.output_has("chat-1", "size 1x80"));
    ASSERT_TRUE(t.backend().reload("chat-1"));
    t.started("chat-1", 80, 1);
    EXPECT_TRUE(in_order(t, "chat-1", "winch 1x81\r\n", "winch 1x80\r\n"));
}

TEST(ChatPtyReattach, AFullResetLeavesNothingToReplay) {
    ChatPtyApp t;
    t.fake.write_config({{"tui",
                          {{"modes",
                            {"\x1b[?1049h\x1b[?2004h", "\x1b"
                                                       "c"}}}}});
    t.started("chat-1");
    ASSERT_TRUE(t.output_has("chat-1", "size 24x80"));
    ASSERT_TRUE(t.backend().reload("chat-1"));
    t.started("chat-1");
    ASSERT_TRUE(t.output_has("chat-1", "winch 23x80"));
    EXPECT_EQ(bytes_text(t.messages("chat-1", output_channel)[0]).rfind("winch", 0), 0u);
}

TEST(ChatPtyReattach, AfterTheEndWasReportedAStartRunsANewChild) {
    ChatPtyApp t;
    t.started("chat-1");
    ASSERT_TRUE(t.output_has("chat-1", "size"));
    auto first = t.session("chat-1");
    (void)t.write("chat-1", "!exit 1\r");
    ASSERT_TRUE(wait_until([&] { return !t.exits("chat-1").empty(); }));

    ASSERT_TRUE(t.backend().reload("chat-1"));
    t.started("chat-1");
    ASSERT_TRUE(t.output_has("chat-1", "kiv tui (fake)"));
    EXPECT_EQ(t.tui_starts(), 2u);
    EXPECT_NE(t.session("chat-1"), first);
    EXPECT_NE(t.session("chat-1")->pid, first->pid);
}

TEST(ChatPtyReattach, AReloadBetweenTheEndAndItsReportGetsTheReport) {
    ChatPtyApp t;
    t.started("chat-1");
    ASSERT_TRUE(t.output_has("chat-1", "size"));
    // The TUI ends but leaves a process holding the terminal for 3 s, so
    // its report waits for the output for half a second.
    (void)t.write("chat-1", "!bgexit 7\r");
    ASSERT_TRUE(t.ended("chat-1"));
    ASSERT_TRUE(t.backend().reload("chat-1"));
    t.started("chat-1");
    ASSERT_TRUE(wait_until([&] { return !t.exits("chat-1").empty(); }))
        << "old page: " << t.exits("chat-1", 1).size() << " starts " << t.tui_starts() << " out "
        << t.output("chat-1", 1);
    EXPECT_EQ(t.exits("chat-1")[0]["code"], 7);
    EXPECT_TRUE(t.exits("chat-1", 1).empty()); // not to the page that went
    EXPECT_EQ(t.tui_starts(), 1u);
}

} // namespace
} // namespace kiv::chat_pty_test
