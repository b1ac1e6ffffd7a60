/*
 * Looks up and removes terminal sessions by window label, each function holding the sessions lock
 * only for its own map access.
 */
#include "chat/chats.h"

namespace kiv::chat {

std::shared_ptr<PtySession> find_session(Chats& chats, const std::string& label) {
    auto sessions = chats.sessions.lock();
    auto it = sessions->find(label);
    return it == sessions->end() ? nullptr : it->second;
}

std::shared_ptr<PtySession> remove_session(Chats& chats, const std::string& label) {
    auto sessions = chats.sessions.lock();
    auto it = sessions->find(label);
    if (it == sessions->end()) {
        return nullptr;
    }
    // Moved out before the erase, so the session is not destroyed while the lock is held.
    auto session = std::move(it->second);
    sessions->erase(it);
    return session;
}

std::map<std::string, std::shared_ptr<PtySession>> take_all_sessions(Chats& chats) {
    // The temporary lock lasts until the end of the full expression, so the whole exchange happens
    // under it.
    return std::exchange(*chats.sessions.lock(), {});
}

} // namespace kiv::chat
