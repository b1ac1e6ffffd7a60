// A page that falls behind a terminal's output: a burst below the backlog's
// cap is read whole whatever the page does, a flood stops at the cap (the
// kernel then holds the child back) and every byte arrives in order once
// the page takes its messages, or is let go once the page is replaced.

#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "chat/pty_output.h"
#include "chat/pty_start.h"
#include "integration/chat_pty_fixture.h"

namespace kiv::chat_pty_test {
namespace {

constexpr std::uint64_t flood_channel = 7;

// `seq 1 last` on the terminal, as the page's channel sees it.
std::string seq_output(int last) {
    std::string text;
    for (int i = 1; i <= last; ++i) {
        text += std::to_string(i) + "\r\n";
    }
    return text;
}

struct Flood {
    std::shared_ptr<chat::PtySession> session;
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

// Runs seq on a terminal whose output goes to channel 7 of chat-1's page.
Flood start_seq(ChatPtyApp& t, int last) {
    const auto window = t.backend().window("chat-1");
    EXPECT_TRUE(window.has_value());
    Flood flood;
    chat::SessionStart start;
    start.command.program = "/usr/bin/seq";
    start.command.args = {"1", std::to_string(last)};
    start.command.cwd = t.fake.root();
    start.command.env = {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
    start.sink = chat::pty_output_sink(
        ui::Channel(t.app().weak_from_this(), window->id, window->page, flood_channel));
    start.on_exit = [ended = flood.ended](chat::PtyExit) {
        ended->store(true);
    };
    auto session = chat::start_pty_session(std::move(start));
    EXPECT_TRUE(session) << (session ? "" : session.error());
    if (session) {
        flood.session = *session;
    }
    return flood;
}

std::string page_bytes(ChatPtyApp& t) {
    std::string text;
    for (const ui::Body& body : t.messages("chat-1", flood_channel)) {
        const auto& bytes = std::get<ui::Bytes>(body);
        text.append(bytes.begin(), bytes.end());
    }
    return text;
}

TEST(ChatPtyBacklog, ABurstBelowTheCapIsReadWholeWhileThePageTakesNothing) {
    ChatPtyApp t;
    ASSERT_TRUE(t.backend().hold_page("chat-1", true));
    const int last = 100000; // about 690 KB, well below the cap
    Flood flood = start_seq(t, last);
    ASSERT_TRUE(flood.session);
    // The child ends and is reported although the page has taken nothing.
    ASSERT_TRUE(wait_until([&] { return flood.ended->load(); }));
    const std::string want = seq_output(last);
    EXPECT_EQ(flood.session->output_state->backlog->pending(), want.size());
    EXPECT_TRUE(wait_until([&] { return page_bytes(t) == want; }));

    ASSERT_TRUE(t.backend().hold_page("chat-1", false));
    EXPECT_TRUE(wait_until([&] { return flood.session->output_state->backlog->pending() == 0; }));
}

TEST(ChatPtyBacklog, AFloodStopsAtTheCapAndResumesWithoutLosingAByte) {
    ChatPtyApp t;
    ASSERT_TRUE(t.backend().hold_page("chat-1", true));
    const int last = 2000000; // about 16 MB, four times the cap
    const std::string want = seq_output(last);
    Flood flood = start_seq(t, last);
    ASSERT_TRUE(flood.session);
    chat::OutputBacklog& backlog = *flood.session->output_state->backlog;
    const std::size_t bound = backlog.cap() + chat::pty_read_size;

    // The page takes nothing: the reader stops at the cap, the child waits.
    ASSERT_TRUE(wait_until([&] { return backlog.pending() >= backlog.cap(); }));
    for (int round = 0; round < 5; ++round) {
        EXPECT_LE(backlog.pending(), bound);
        EXPECT_FALSE(flood.ended->load());
        EXPECT_LT(page_bytes(t).size(), want.size() / 2);
        // The page takes messages one by one until the backlog is below the
        // cap: the reader reads again, up to the cap.
        const std::size_t before = page_bytes(t).size();
        ASSERT_TRUE(wait_until([&] {
            (void)t.backend().take_from_page("chat-1", 1);
            return page_bytes(t).size() > before;
        }));
        EXPECT_LE(backlog.pending(), bound);
    }

    // Then it takes everything: every byte, in order, and the end.
    ASSERT_TRUE(t.backend().hold_page("chat-1", false));
    ASSERT_TRUE(wait_until([&] { return flood.ended->load(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(wait_until([&] { return page_bytes(t).size() >= want.size(); }));
    EXPECT_TRUE(page_bytes(t) == want) << "the page's bytes differ from seq's output";
    EXPECT_TRUE(wait_until([&] { return backlog.pending() == 0; }));
}

// The page goes while the flood waits at the cap: what it had not taken
// went with it, so the reader reads on; the rest has no page to reach.
TEST(ChatPtyBacklog, ANewDocumentLetsGoOfWhatTheOldPageHadNotTaken) {
    const std::vector<std::pair<std::string, std::function<bool(ChatPtyApp&)>>> cases = {
        {"reload",
         [](ChatPtyApp& t) {
             return bool(t.backend().reload("chat-1"));
         }},
        {"navigate",
         [](ChatPtyApp& t) {
             auto allowed =
                 t.backend().navigate("chat-1", t.app().content_origin() + "/index.html#chat");
             return allowed && *allowed;
         }},
    };
    for (const auto& [name, replace_page] : cases) {
        SCOPED_TRACE(name);
        ChatPtyApp t;
        ASSERT_TRUE(t.backend().hold_page("chat-1", true));
        Flood flood = start_seq(t, 2000000); // about 16 MB, four times the cap
        ASSERT_TRUE(flood.session);
        chat::OutputBacklog& backlog = *flood.session->output_state->backlog;
        ASSERT_TRUE(wait_until([&] { return backlog.pending() >= backlog.cap(); }));
        EXPECT_FALSE(flood.ended->load());

        ASSERT_TRUE(replace_page(t));
        EXPECT_TRUE(wait_until([&] { return flood.ended->load(); }, std::chrono::seconds(60)));
        EXPECT_TRUE(wait_until([&] { return backlog.pending() == 0; }));
    }
}

} // namespace
} // namespace kiv::chat_pty_test
