#pragma once

// An app on the headless backend with the parts of the app the window
// openers and window events use (a Core with its log in a temp folder, the
// chat windows' and the wizard's states) and the shell's window handlers,
// and a terminal session whose child is scripted.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chat/chats.h"
#include "chat/pty_session.h"
#include "platform/headless/headless_backend.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "support/wait.h"

namespace kiv::shell_test {

namespace ui = platform::ui;
using platform::headless::HeadlessBackend;

// A session whose child ends when it gets the quit key (unless told to
// ignore it) or is killed. The quit key can be held at a gate.
class FakeSession final : public chat::PtySession {
public:
    bool ignores_quit_key = false;
    std::atomic<int> quit_keys{0};
    std::atomic<int> kills{0};

    void hold_quit_key() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release_quit_key() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        released_.notify_all();
    }

    void send_quit_key() override {
        ++quit_keys;
        {
            std::unique_lock lock(mutex_);
            released_.wait(lock, [&] { return !held_; });
        }
        if (!ignores_quit_key) {
            set_exit(chat::PtyExit{true, 0, std::nullopt});
        }
    }
    void kill_process_group() override {
        ++kills;
        set_exit(chat::PtyExit{false, std::nullopt, "SIGKILL"});
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
};

class ShellApp : public test::TestApp {
public:
    explicit ShellApp(HeadlessBackend::Options options = {})
        : TestApp(app_options(std::move(options))) {}

    std::shared_ptr<FakeSession> add_session(const std::string& label) {
        auto session = std::make_shared<FakeSession>();
        (*chats->sessions.lock())[label] = session;
        return session;
    }
    bool has_session(const std::string& label) {
        return chat::find_session(*chats, label) != nullptr;
    }

    std::vector<std::string> labels() {
        std::vector<std::string> out;
        for (const auto& w : backend().windows()) {
            out.push_back(w.options.label);
        }
        return out;
    }

    // The app log's lines so far, without their time stamps.
    std::vector<std::string> log_lines() {
        std::vector<std::string> lines;
        const std::string text = test::read_text(core->logger->path());
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t nl = text.find('\n', pos);
            if (nl == std::string::npos) {
                break;
            }
            const std::string line = text.substr(pos, nl - pos);
            lines.push_back(line.size() > 20 ? line.substr(20) : line);
            pos = nl + 1;
        }
        return lines;
    }

private:
    static test::TestAppOptions app_options(HeadlessBackend::Options backend) {
        test::TestAppOptions o;
        o.wizard = true;
        o.window_events = true;
        o.backend = std::move(backend);
        return o;
    }
};

} // namespace kiv::shell_test
