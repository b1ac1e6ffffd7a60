// Starting the terminal interface, its input, output, size and end.

#include <set>

#include "chat/core_command.h"
#include "chat/pty_exit.h"
#include "chat/pty_output.h"
#include "chat/pty_start.h"
#include "integration/chat_pty_fixture.h"

namespace kiv::chat_pty_test {
namespace {

// These tests drive a fake terminal interface through real sessions: keystrokes go in as text or
// as commands such as `!exit 3`, and the tests read what comes back as output and exit reports.
// Each test builds its own ChatPtyApp, so no session carries over. Where keys are sent, the test
// first waits for the TUI's opening output, which proves that it is running. Most tests start
// through the window's own call; the last one puts a session into the shared map by hand and
// collects output and end in its own callbacks.
TEST(ChatPtySession, RunsTheTuiOnItsOwnTerminalWithItsCleanEnvironment) {
    ChatPtyApp t;
    t.started("chat-1");
    // The TUI prints rows before columns, while starts and resizes take columns first.
    ASSERT_TRUE(t.output_has("chat-1", "kiv tui (fake)\r\nsize 24x80\r\n"));

    const json report = t.tui_report();
    EXPECT_EQ(report["args"], json::array({"tui"}));
    // A process reads back its working directory with symlinks resolved, so the expected path is
    // resolved too. KIV_HOME below is compared just as it was given.
    EXPECT_EQ(fs::path(report["cwd"].get<std::string>()), fs::canonical(t.fake.checkout()));
    // The leader of its own session and process group, in the foreground of
    // its controlling terminal.
    EXPECT_TRUE(report["tty"].get<bool>());
    const int pid = report["pid"];
    EXPECT_EQ(report["sid"], pid);
    EXPECT_EQ(report["pgid"], pid);
    EXPECT_EQ(report["foreground"], pid);
    // The session's pid is the TUI's own, with no shell or wrapper process in between.
    EXPECT_EQ(t.session("chat-1")->pid, static_cast<std::uint32_t>(pid));

    const json env = report["env"];
    EXPECT_EQ(env["PATH"], "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    EXPECT_EQ(env["KIV_HOME"], t.fake.checkout().string());
    EXPECT_EQ(env["TERM"], "xterm-256color");
    EXPECT_EQ(env["COLORTERM"], "truecolor");
    EXPECT_EQ(env["LANG"], chat::terminal_lang());
    // An upper bound: a listed name may be absent, but a name outside the list fails the test.
    const std::set<std::string> allowed = {
        "HOME",   "USER",     "LOGNAME", "TMPDIR",   "SHELL", "__CF_USER_TEXT_ENCODING",
        "LC_ALL", "LC_CTYPE", "PATH",    "KIV_HOME", "TERM",  "COLORTERM",
        "LANG",
    };
    for (const auto& [name, value] : env.items()) {
        EXPECT_TRUE(allowed.contains(name)) << name << " reached the TUI";
    }
}

TEST(ChatPtySession, TheGridIsClampedAtTheStart) {
    ChatPtyApp t;
    // Columns have a minimum of 2 and rows of 1, so 0 by 0 becomes "1x2". Both have a maximum of
    // 1000.
    t.started("chat-1", 0, 0);
    ASSERT_TRUE(t.output_has("chat-1", "size 1x2\r\n"));
    t.started("chat-2", 65535, 5000);
    ASSERT_TRUE(t.output_has("chat-2", "size 1000x1000\r\n"));
}

TEST(ChatPtySession, StartsThatCannotRunSayWhy) {
    ChatPtyApp t;
    const fs::path root = t.fake.root();
    test::write_text(root / "a-file", "not a folder");
    // This file exists but has no execute permission, so it gets past the existence check and
    // fails only when the system tries to run it.
    test::write_text(root / "not-a-program", "just text\n");
    fs::create_directories(root / "a-folder");
    // The link exists but its target does not. The rejection names the link, not the target.
    fs::create_symlink(root / "nowhere", root / "dangling");

    struct Case {
        // Empty means that no checkout is chosen; otherwise the pair is the checkout folder, then
        // the Python program.
        std::optional<std::pair<fs::path, fs::path>> home;
        std::string rejection;
    };
    const fs::path python = t.fake.python();
    const fs::path checkout = t.fake.checkout();
    const std::vector<Case> cases = {
        {std::nullopt, "No kiv checkout is chosen yet."},
        {std::pair{root / "a-file", python},
         "KIV_HOME is not a folder: " + (root / "a-file").string()},
        {std::pair{root / "missing", python},
         "KIV_HOME is not a folder: " + (root / "missing").string()},
        {std::pair{checkout, root / "dangling"},
         "kiv's Python does not exist: " + (root / "dangling").string()},
        {std::pair{checkout, root / "a-folder"},
         "kiv's Python does not exist: " + (root / "a-folder").string()},
        {std::pair{checkout, root / "not-a-program"},
         "`" + (root / "not-a-program").string() +
             " -m kiv_core tui` could not start: Permission denied (os error 13)"},
    };
    for (const Case& c : cases) {
        if (c.home) {
            t.set_home(c.home->first, c.home->second);
        } else {
            t.clear_home();
        }
        Reply reply = t.start("chat-1");
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.json(), c.rejection);
        // A failed start must leave no session behind, as the next case uses the same window.
        EXPECT_FALSE(t.session("chat-1"));
    }
    // Counted over all the cases: none of the failed starts got as far as running the TUI.
    EXPECT_EQ(t.tui_starts(), 0u);
}

TEST(ChatPtySession, KeystrokesReachTheTuiAndItsOutputReachesThePage) {
    ChatPtyApp t;
    t.started("chat-1");
    ASSERT_TRUE(t.output_has("chat-1", "size 24x80"));
    // The accented letters take two bytes each in UTF-8, so this also shows that multi-byte text
    // passes unchanged.
    EXPECT_EQ(t.write("chat-1", "héllo wörld").json(), nullptr);
    ASSERT_TRUE(t.output_has("chat-1", "héllo wörld"));
    EXPECT_EQ(t.write("chat-1", "").json(), nullptr); // nothing to write is fine
    EXPECT_EQ(t.write("chat-1", "\r!print \"\\u001b[?2004hpasted\"\r").json(), nullptr);
    ASSERT_TRUE(t.output_has("chat-1", "\x1b[?2004hpasted"));

    // Another window has no terminal; a JSON body is refused before that.
    Reply none = t.write("chat-2", "x");
    EXPECT_EQ(none.json(), "kiv tui is not running in this window.");
    EXPECT_FALSE(none.ok);
    Reply not_bytes = t.call("chat-2", "pty_write", json{{"data", "x"}});
    EXPECT_EQ(not_bytes.json(), "pty_write takes raw bytes.");
    EXPECT_FALSE(not_bytes.ok);
}

TEST(ChatPtySession, ResizesReachTheTuiWithinTheLimits) {
    ChatPtyApp t;
    t.started("chat-1");
    ASSERT_TRUE(t.output_has("chat-1", "size 24x80"));
    EXPECT_EQ(t.resize("chat-1", 100, 30).json(), nullptr);
    // Each size is awaited before the next is sent, because pending window-change signals merge
    // and a quick second resize could hide the first.
    ASSERT_TRUE(t.output_has("chat-1", "winch 30x100\r\n"));
    EXPECT_EQ(t.resize("chat-1", 1, 0).json(), nullptr);
    ASSERT_TRUE(t.output_has("chat-1", "winch 1x2\r\n"));
    EXPECT_EQ(t.resize("chat-1", 5000, 65535).json(), nullptr);
    ASSERT_TRUE(t.output_has("chat-1", "winch 1000x1000\r\n"));

    // A window without a terminal, and one whose terminal has ended.
    EXPECT_EQ(t.resize("chat-2", 90, 20).json(), nullptr);
    EXPECT_EQ(t.write("chat-1", "!exit 4\r").json(), nullptr);
    ASSERT_TRUE(t.ended("chat-1"));
    // A resize that arrives after the end is answered with null, unlike a write to a window
    // without a terminal, which is rejected.
    Reply after = t.resize("chat-1", 90, 20);
    EXPECT_TRUE(after.ok);
    EXPECT_EQ(after.json(), nullptr);
}

TEST(ChatPtySession, AFailedEndIsReportedToThePage) {
    ChatPtyApp t;
    // Written before the start, so the TUI finds it when it comes up.
    t.fake.write_config({{"tui", {{"exit_after_s", 0.2}, {"exit_code", 1}}}});
    t.started("chat-1");
    ASSERT_TRUE(wait_until([&] { return !t.exits("chat-1").empty(); }));
    EXPECT_EQ(t.exits("chat-1"),
              std::vector<json>{json::parse(R"({"success":false,"code":1,"signal":null})")});
    EXPECT_TRUE(t.backend().window("chat-1")); // the page shows it and offers a restart
    // The ended session stays in the map, and its record agrees with the report.
    const auto record = t.session("chat-1")->exit_state();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->code, std::optional<std::uint32_t>(1));
}

TEST(ChatPtySession, AnEndBySignalCarriesTheSystemsWords) {
    ChatPtyApp t;
    t.started("chat-1");
    ASSERT_TRUE(t.output_has("chat-1", "size"));
    (void)t.write("chat-1", "!kill 9\r");
    ASSERT_TRUE(wait_until([&] { return !t.exits("chat-1").empty(); }));
    // An end by signal has no exit code. The words for a signal differ between systems, so the
    // expected text is computed.
    EXPECT_EQ(
        t.exits("chat-1")[0],
        (json{{"success", false}, {"code", nullptr}, {"signal", chat::signal_text(SIGKILL)}}));
}

TEST(ChatPtySession, ACleanEndClosesTheWindowWithoutAReport) {
    ChatPtyApp t;
    t.started("chat-1");
    ASSERT_TRUE(t.output_has("chat-1", "size"));
    (void)t.write("chat-1", "!exit 0\r");
    ASSERT_TRUE(wait_until([&] { return !t.backend().window("chat-1"); }));
    // The window's handlers removed the session as the window went.
    ASSERT_TRUE(wait_until([&] { return !t.session("chat-1"); }));
    // Checked last, once window and session are gone, so that a report sent on the way would be
    // seen.
    EXPECT_TRUE(t.exits("chat-1").empty());
}

TEST(ChatPtySession, EveryByteComesOutInOrderBeforeTheExitReport) {
    ChatPtyApp t;
    t.started("chat-1");
    ASSERT_TRUE(t.output_has("chat-1", "size"));
    const int lines = 30000; // about 1.9 MB, in many batches
    (void)t.write("chat-1", "!flood " + std::to_string(lines) + "\r!exit 3\r");
    ASSERT_TRUE(wait_until([&] { return !t.exits("chat-1").empty(); }, std::chrono::seconds(60)));

    const std::string text = t.output("chat-1");
    // Moves only forward: each search begins at the previous match, so a label that came too early
    // is not found.
    std::size_t at = 0;
    for (int i = 1; i <= lines; ++i) {
        char label[16];
        // "L", eight digits and a space make 10 characters, 11 with the final zero, so 16 is
        // enough.
        std::snprintf(label, sizeof label, "L%08d ", i);
        at = text.find(label, at);
        ASSERT_NE(at, std::string::npos) << "line " << i << " is missing or out of order";
    }
    EXPECT_NE(text.find("flood done\r\n", at), std::string::npos);

    // No batch is larger than the limit, and the report follows the last one.
    std::size_t last_output = 0;
    std::size_t exit_at = 0;
    // One list holds the messages of both channels in order of delivery, so positions can be
    // compared across them.
    const auto deliveries = t.backend().deliveries("chat-1");
    for (std::size_t i = 0; i < deliveries.size(); ++i) {
        const auto& m = deliveries[i].message;
        if (m.kind != ui::PageMessage::Kind::channel) {
            continue;
        }
        if (m.id == output_channel) {
            EXPECT_LE(std::get<ui::Bytes>(m.body).size(), chat::max_output_batch);
            last_output = i;
        } else if (m.id == exit_channel) {
            exit_at = i;
        }
    }
    // Also fails if no report was found, as exit_at then stays 0.
    EXPECT_GT(exit_at, last_output);
    EXPECT_EQ(t.exits("chat-1")[0]["code"], 3);
}

TEST(ChatPtySession, TheWizardsTerminalIsReachedByItsOwnWindow) {
    ChatPtyApp t;
    // Shared with the callbacks, which the session may still hold when these locals go: they are
    // destroyed before `t`.
    auto exits = std::make_shared<std::vector<chat::PtyExit>>();
    auto mutex = std::make_shared<std::mutex>();
    auto output = std::make_shared<std::string>();
    {
        // The lock covers the start and the insertion, and the block releases it before the waits
        // below.
        auto sessions = t.chats->sessions.lock();
        chat::SessionStart start;
        start.command = chat::core_command(t.fake.checkout(), t.fake.python(), "tui");
        start.cols = 70;
        start.rows = 20;
        start.sink = [mutex, output](chat::Chunk batch, std::shared_ptr<void>) {
            std::lock_guard l(*mutex);
            output->append(batch.begin(), batch.end());
        };
        start.on_exit = [mutex, exits](chat::PtyExit record) {
            std::lock_guard l(*mutex);
            exits->push_back(std::move(record));
        };
        auto session = chat::start_pty_session(std::move(start));
        ASSERT_TRUE(session) << session.error();
        (*sessions)["wizard"] = *session;
    }
    auto seen = [&](const std::string& needle) {
        // The mutex is taken anew for each look, so the sink can append in between.
        return wait_until([&] {
            std::lock_guard l(*mutex);
            return output->find(needle) != std::string::npos;
        });
    };
    ASSERT_TRUE(seen("size 20x70"));
    EXPECT_EQ(t.write("wizard", "from the wizard").json(), nullptr);
    ASSERT_TRUE(seen("from the wizard"));
    EXPECT_EQ(t.resize("wizard", 90, 25).json(), nullptr);
    ASSERT_TRUE(seen("winch 25x90"));
    // The wizard window may not start a chat terminal.
    EXPECT_FALSE(t.start("wizard").ok);

    (void)t.write("wizard", "\r!exit 5\r");
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard l(*mutex);
        return !exits->empty();
    }));
    std::lock_guard l(*mutex);
    // The end is reported exactly once.
    EXPECT_EQ(exits->size(), 1u);
    EXPECT_EQ(exits->front().code, std::optional<std::uint32_t>(5));
}

} // namespace
} // namespace kiv::chat_pty_test
