#pragma once

// The chat windows' part of the app: the chosen chat home, the terminal
// sessions by window label (chat windows and the wizard's terminal), the
// next chat window's number and the quitting flag.
//
// Lock order: the home lock is released before the sessions lock is taken
// (both rank as the app's state, base/lock_order.h); under the sessions lock
// a session's own locks are taken one at a time (pty_start), never the
// other way round.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/locked.h"
#include "chat/home.h"
#include "chat/pty_session.h"
#include "core/runtime_state.h"
#include "platform/window.h"

namespace kiv::chat {

namespace fs = std::filesystem;

// The chat windows' part of the app.
struct Chats {
    Chats(fs::path chat_json_path, fs::path home_dir)
        : chat_json_path(std::move(chat_json_path)), home_dir(std::move(home_dir)) {}

    const fs::path chat_json_path;
    const fs::path home_dir;

    // The home lock: held only to copy the chosen home out or to replace it.
    base::Locked<std::optional<ChosenHome>> chat_home{base::LockRank::state, "chat home"};

    base::Locked<std::map<std::string, std::shared_ptr<PtySession>>> sessions{base::LockRank::state,
                                                                              "chat sessions"};

    std::atomic<std::uint32_t> next_window{1};
    std::atomic<bool> quitting{false};
};

std::shared_ptr<PtySession> find_session(Chats& chats, const std::string& label);
// Takes the label's entry out of the map, if there is one.
std::shared_ptr<PtySession> remove_session(Chats& chats, const std::string& label);
// Takes every entry out, leaving the map empty.
std::map<std::string, std::shared_ptr<PtySession>> take_all_sessions(Chats& chats);

} // namespace kiv::chat
