#include "chat/chats.h"

#include "platform/posix/threads.h"

namespace kiv::chat {

std::optional<PtyExit> PtySession::exit_state() const {
    std::lock_guard lock(exit_mutex_);
    return exit_;
}

void PtySession::set_exit(PtyExit exit) {
    {
        std::lock_guard lock(exit_mutex_);
        exit_ = std::move(exit);
    }
    exit_changed_.notify_all();
}

bool PtySession::wait_for_exit(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(exit_mutex_);
    return exit_changed_.wait_for(lock, timeout, [&] { return exit_.has_value(); });
}

std::shared_ptr<PtySession> find_session(Chats& chats, const std::string& label) {
    std::lock_guard lock(chats.sessions_mutex);
    auto it = chats.sessions.find(label);
    return it == chats.sessions.end() ? nullptr : it->second;
}

std::shared_ptr<PtySession> remove_session(Chats& chats, const std::string& label) {
    std::lock_guard lock(chats.sessions_mutex);
    auto it = chats.sessions.find(label);
    if (it == chats.sessions.end()) {
        return nullptr;
    }
    auto session = std::move(it->second);
    chats.sessions.erase(it);
    return session;
}

std::map<std::string, std::shared_ptr<PtySession>> take_all_sessions(Chats& chats) {
    std::lock_guard lock(chats.sessions_mutex);
    return std::exchange(chats.sessions, {});
}

std::optional<PtyExit> session_exit_state(const PtySession& session) {
    return session.exit_state();
}

void stop_session(PtySession& session) {
    if (session.exit_state()) {
        return;
    }
    // The quit key goes out on its own thread so a terminal that stopped
    // reading cannot hold up the stop.
    (void)platform::posix::spawn_named_thread(
        "kiv-chat-pty-quit", [keep = session.shared_from_this()] { keep->send_quit_key(); });
    if (session.wait_for_exit(std::chrono::seconds(1))) {
        return;
    }
    session.kill_process_group();
    (void)session.wait_for_exit(std::chrono::seconds(2));
}

void close_and_stop_session(std::shared_ptr<PtySession> session) {
    if (!session) {
        return;
    }
    if (session->closing.exchange(true)) {
        return;
    }
    stop_session(*session);
}

void stop_and_destroy_chat_window(platform::ui::Window window,
                                  std::shared_ptr<PtySession> session) {
    if (session) {
        stop_session(*session);
    }
    (void)window.destroy();
}

} // namespace kiv::chat
