#pragma once

// Starting a terminal session, and the chat windows' `pty_start`.
//
// Entry point for every terminal in the app (chat windows and the setup
// wizard's terminal step):
//
//     auto sessions = chats.sessions.lock();
//     ... the caller's own checks of the label's current entry ...
//     auto session = start_pty_session(SessionStart{spec, cols, rows,
//                                                   pty_output_sink(output),
//                                                   my_exit_sink});
//     if (!session) return session.error();   // nothing was registered
//     (*sessions)[label] = *session;           // replaces an ended entry
//
// The caller holds the sessions lock from its lookup to the insert, so two
// starts for one label cannot both run a child; start_pty_session itself
// takes no lock of `Chats`.

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "chat/pty_session.h"
#include "core/hub_records.h"
#include "platform/ipc.h"

namespace kiv::platform::ui {
class App;
}

namespace kiv::core {
class Core;
}

namespace kiv::chat {

struct Chats;

struct SessionStart {
    // Program, arguments, working folder and the child's whole environment.
    core::CommandSpec command;
    // As the page asked; clamped to 2..1000 columns and 1..1000 rows.
    std::uint16_t cols = 80;
    std::uint16_t rows = 24;
    OutputSink sink;
    ExitSink on_exit;
};

// Checks the working folder and the program, opens a PTY of the clamped
// size, spawns the command on it (a session and process group of its own)
// and starts the threads "kiv-chat-pty-read", "kiv-chat-pty-forward" and
// "kiv-chat-pty-wait". The texts of its failures are the ones the pages
// show: "KIV_HOME is not a folder: …", "kiv's Python does not exist: …",
// "no PTY could be opened: …", "`<command line>` could not start: …",
// "the TUI started without a process id", "the PTY cannot be read: …",
// "the PTY cannot be written: …", "<thread> could not start: …". After a
// failure past the spawn the child is left to itself (not signalled).
base::Result<std::shared_ptr<PtySession>> start_pty_session(SessionStart start);

// The body of the command `pty_start` (on the main thread): starts the
// terminal interface of the chosen chat home for the calling window, or
// re-attaches the new page to the window's running session (replaying the
// known terminal modes and making the program repaint).
// `core` (for the log) may be null.
base::Status pty_start(platform::ui::App& app, const std::string& label,
                       const std::shared_ptr<Chats>& chats, const core::Core* core,
                       std::uint16_t cols, std::uint16_t rows, platform::ui::Channel output,
                       platform::ui::Channel exit);

// The body of "kiv-chat-pty-repaint": after 150 ms puts the PTY back to the
// requested size, unless the child has ended or the size was changed
// meanwhile.
void restore_size_after_repaint(std::shared_ptr<PtySession> session,
                                platform::posix::PtySize jiggled,
                                platform::posix::PtySize requested);

} // namespace kiv::chat
