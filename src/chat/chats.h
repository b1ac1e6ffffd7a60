#pragma once

// The chat windows' state as the rest of the app sees it: the sessions by
// window label and the flags the shell relies on. The terminal sessions
// themselves (PTY, threads, output) fill PtySession in later.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/runtime_state.h"
#include "platform/window.h"

namespace kiv::chat {

namespace fs = std::filesystem;

// How a session's child ended.
struct PtyExit {
    bool success = false;
    std::optional<std::int32_t> code;
    std::optional<std::string> signal;

    bool operator==(const PtyExit&) const = default;
};

// One pseudo-terminal session for one window label, shared between the
// session map and its threads.
class PtySession : public std::enable_shared_from_this<PtySession> {
public:
    virtual ~PtySession() = default;

    // Set (by exchange) before a stop starts; a session that is closing does
    // nothing when its child ends.
    std::atomic<bool> closing{false};

    // The exit record, or none while the child runs.
    std::optional<PtyExit> exit_state() const;
    // Records how the child ended and wakes the waiters.
    void set_exit(PtyExit exit);
    // Waits up to `timeout` for the exit record; true when it is there.
    bool wait_for_exit(std::chrono::milliseconds timeout) const;

    // What a stop does to a running child: the quit key first, then a kill
    // of its process group. Sessions without a child (tests, sessions that
    // never started) do nothing.
    virtual void send_quit_key() {}
    virtual void kill_process_group() {}

private:
    mutable std::mutex exit_mutex_;
    mutable std::condition_variable exit_changed_;
    std::optional<PtyExit> exit_;
};

// The chat windows' managed state.
struct Chats {
    Chats(fs::path chat_json_path, fs::path home_dir)
        : chat_json_path(std::move(chat_json_path)), home_dir(std::move(home_dir)) {}

    const fs::path chat_json_path;
    const fs::path home_dir;

    std::mutex home_mutex;
    std::optional<core::ChatSettings> home; // guarded by home_mutex

    std::mutex sessions_mutex;
    std::map<std::string, std::shared_ptr<PtySession>> sessions; // guarded by sessions_mutex

    std::atomic<std::uint32_t> next_window{1};
    std::atomic<bool> quitting{false};
};

std::shared_ptr<PtySession> find_session(Chats& chats, const std::string& label);
// Takes the label's entry out of the map, if there is one.
std::shared_ptr<PtySession> remove_session(Chats& chats, const std::string& label);
// Takes every entry out, leaving the map empty.
std::map<std::string, std::shared_ptr<PtySession>> take_all_sessions(Chats& chats);

std::optional<PtyExit> session_exit_state(const PtySession& session);

// Ends a running child: the quit key, up to 1 s for it to leave, then a
// kill of its process group and up to 2 s more. Never fails.
void stop_session(PtySession& session);
// Marks the session closing and stops it; the caller's reference is used up.
void close_and_stop_session(std::shared_ptr<PtySession> session);
// The body of "kiv-chat-close": stop the session, then destroy its window.
void stop_and_destroy_chat_window(platform::ui::Window window, std::shared_ptr<PtySession> session);

} // namespace kiv::chat
