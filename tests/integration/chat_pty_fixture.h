#pragma once

// A headless app wired as start-up wires the real one for chat windows: the
// window grants, the dispatcher, the shell's window handlers, a Core (for
// the app log) and the Chats state whose chat home is a checkout of the
// fake assistant. The windows "chat-1", "chat-2" and "wizard" are open.
// Pages are played by the test: a terminal start passes the channels
// 1 (output) and 2 (exit).

#include <signal.h>

#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "chat/chats.h"
#include "chat/pty_session.h"
#include "commands/dispatcher.h"
#include "platform/headless/headless_app.h"
#include "support/fake_hub.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "support/wait.h"

namespace kiv::chat_pty_test {

namespace ui = platform::ui;
namespace fs = std::filesystem;
using nlohmann::json;
using platform::headless::HeadlessApp;
using platform::headless::HeadlessBackend;
using platform::headless::Reply;
using test::wait_until;

inline constexpr std::uint64_t output_channel = 1;
inline constexpr std::uint64_t exit_channel = 2;

// The fake assistant comes first: the app's home is the fake's.
struct WithFakeAssistant {
    test::FakeAssistant fake;
};

class ChatPtyApp : public WithFakeAssistant, public test::TestApp {
public:
    ChatPtyApp() : TestApp(app_options(fake)) {
        if (!run) {
            throw std::runtime_error("the app did not start");
        }
        set_home(fake.checkout(), fake.python());
    }

    // Stops every session as the quit does, then ends the app.
    ~ChatPtyApp() {
        std::vector<std::thread> stops;
        for (auto& [label, session] : chat::take_all_sessions(*chats)) {
            stops.emplace_back(
                [s = std::move(session)]() mutable { chat::close_and_stop_session(std::move(s)); });
        }
        for (std::thread& t : stops) {
            t.join();
        }
        run.reset();
    }

    void set_home(const fs::path& home, const fs::path& python) {
        *chats->chat_home.lock() =
            chat::ChosenHome{chat::ChatHome{home, python, "kiv-core 0.9.0"}, chat::HomeSource::env};
    }
    void clear_home() { chats->chat_home.lock()->reset(); }

    Reply call(const std::string& label, const std::string& command, ui::Payload payload) {
        auto reply = backend().invoke(label, command, std::move(payload));
        EXPECT_TRUE(reply) << command << ": " << (reply ? "" : reply.error());
        return reply ? *reply : Reply{};
    }

    Reply start(const std::string& label, int cols = 80, int rows = 24) {
        return call(label, "pty_start",
                    json{{"cols", cols},
                         {"rows", rows},
                         {"output", {{"__kiv_channel", output_channel}}},
                         {"exit", {{"__kiv_channel", exit_channel}}}});
    }
    // Starts and expects success.
    void started(const std::string& label, int cols = 80, int rows = 24) {
        Reply reply = start(label, cols, rows);
        ASSERT_TRUE(reply.ok) << reply.json();
        ASSERT_EQ(reply.json(), nullptr);
    }

    Reply write(const std::string& label, const std::string& text) {
        return call(label, "pty_write", ui::Bytes(text.begin(), text.end()));
    }
    Reply resize(const std::string& label, int cols, int rows) {
        return call(label, "pty_resize", json{{"cols", cols}, {"rows", rows}});
    }

    // The messages a page received on one channel; page 0 is the newest
    // page the window had (also after the window is gone).
    std::vector<ui::Body> messages(const std::string& label, std::uint64_t channel,
                                   std::uint64_t page = 0) {
        const auto deliveries = backend().deliveries(label);
        if (page == 0) {
            for (const auto& d : deliveries) {
                page = std::max(page, d.page);
            }
            if (auto w = backend().window(label)) {
                page = std::max(page, w->page);
            }
        }
        std::vector<ui::Body> out;
        for (const auto& d : deliveries) {
            if (d.page == page && d.message.kind == ui::PageMessage::Kind::channel &&
                d.message.id == channel) {
                out.push_back(d.message.body);
            }
        }
        return out;
    }
    // Everything on the output channel, joined.
    std::string output(const std::string& label, std::uint64_t page = 0) {
        std::string text;
        for (const ui::Body& body : messages(label, output_channel, page)) {
            const auto& bytes = std::get<ui::Bytes>(body);
            text.append(bytes.begin(), bytes.end());
        }
        return text;
    }
    bool output_has(const std::string& label, const std::string& needle) {
        return wait_until([&] { return output(label).find(needle) != std::string::npos; });
    }
    std::vector<json> exits(const std::string& label, std::uint64_t page = 0) {
        std::vector<json> out;
        for (const ui::Body& body : messages(label, exit_channel, page)) {
            out.push_back(json::parse(std::get<std::string>(body)));
        }
        return out;
    }

    std::shared_ptr<chat::PtySession> session(const std::string& label) {
        return chat::find_session(*chats, label);
    }
    // Waits for the session's child to end and gives its record.
    std::optional<chat::PtyExit> ended(const std::string& label) {
        auto s = session(label);
        if (!s) {
            return std::nullopt;
        }
        (void)wait_until([&] { return s->exit_state().has_value(); });
        return s->exit_state();
    }

    // What the fake terminal interface wrote about itself at its start.
    json tui_report() {
        const fs::path path = fake.checkout() / "kiv-tui-report.json";
        EXPECT_TRUE(wait_until([&] { return fs::exists(path); }));
        return json::parse(test::read_text(path));
    }
    // How many terminal interfaces were started in the checkout.
    std::size_t tui_starts() {
        const fs::path path = fake.checkout() / "kiv-tui.starts";
        if (!fs::exists(path)) {
            return 0;
        }
        std::ifstream in(path);
        std::size_t n = 0;
        std::string line;
        while (std::getline(in, line)) {
            ++n;
        }
        return n;
    }

private:
    static test::TestAppOptions app_options(const test::FakeAssistant& fake) {
        test::TestAppOptions o;
        o.core.home = fake.home();
        o.wizard = true;
        o.pages = {"chat-1", "chat-2", "wizard"};
        o.dispatcher = commands::command_table();
        o.window_events = true;
        return o;
    }
};

// Whether a process is gone (a zombie counts as gone: it runs no more).
inline bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) {
        return true;
    }
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

} // namespace kiv::chat_pty_test
