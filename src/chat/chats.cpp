#include "chat/chats.h"

namespace kiv::chat {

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

} // namespace kiv::chat
