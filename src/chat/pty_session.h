#pragma once

// One terminal session: a child running on a pseudo-terminal for one window
// label, shared by the session map, its reader, forwarder and waiter threads
// and whoever writes to, resizes or stops it.
//
// Locks of a session: the writer lock (PtyWriter), the exit lock
// (ExitCell), the output lock (PtyOutput) and the master lock
// (PtyMasterCell). Nothing here holds two of them at once, and none is held
// while the sessions lock of `Chats` is taken.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "chat/mode_scanner.h"
#include "platform/posix/pty.h"
#include "platform/posix/unique_fd.h"
#include "platform/window.h"

namespace kiv::chat {

// How a session's child ended.
struct PtyExit {
    // True exactly when the child exited by itself with code 0.
    bool success = false;
    // The exit code; none when a signal ended it or reaping it failed.
    std::optional<std::uint32_t> code;
    // The system's description of the signal that ended it.
    std::optional<std::string> signal;

    bool operator==(const PtyExit&) const = default;
};

// Takes one output batch (ownership passes to it) and the batch's place in
// the session's output backlog: a sink that hands the bytes on keeps the
// second argument with them until they have arrived; any other sink lets
// it go when it returns.
using OutputSink = std::function<void(std::vector<std::uint8_t>, std::shared_ptr<void>)>;

// The session's output that its page has not taken yet: read off the PTY
// and not yet flushed, or flushed and still on its way. Past the cap the
// reader stops reading, so the kernel holds the child back instead of the
// app's memory growing; a burst below the cap never waits.
class OutputBacklog : public std::enable_shared_from_this<OutputBacklog> {
public:
    explicit OutputBacklog(std::size_t cap) : cap_(cap) {}

    // Waits while the backlog is at the cap or above.
    void wait_for_room();
    void add(std::size_t bytes);
    // Counts `bytes` (already added) until the last copy of the result goes.
    std::shared_ptr<void> hold(std::size_t bytes);
    std::size_t pending() const;
    std::size_t cap() const { return cap_; }

private:
    void release(std::size_t bytes);

    const std::size_t cap_;
    mutable std::mutex mutex_;
    std::condition_variable room_;
    std::size_t pending_ = 0;
};
// Takes the exit record; called at most once, with no lock held.
using ExitSink = std::function<void(PtyExit)>;

// How the child ended, shared by the session and its waiter. The waiter
// reaps the child and stores the record in one hold of the lock, so a
// signal sent under the lock while `record` is empty still reaches the
// child's own process group.
struct ExitCell {
    std::mutex mutex; // the exit lock
    std::condition_variable changed;
    std::optional<PtyExit> record; // guarded by mutex
};

// What the forwarder needs, under the output lock.
struct PtyOutput {
    std::mutex mutex; // the output lock
    ModeScanner scanner;
    OutputSink sink;
    // Shared with the reader; none for a record without a terminal.
    std::shared_ptr<OutputBacklog> backlog;
    // Present until the waiter takes it to report the end; a re-attached
    // page swaps in its own.
    std::optional<ExitSink> on_exit;
};

// The master's writing side, under the writer lock.
struct PtyWriter {
    explicit PtyWriter(platform::posix::UniqueFd fd) : fd(std::move(fd)) {}
    std::mutex mutex; // the writer lock
    platform::posix::UniqueFd fd;
};

// The master itself (size query and resize), under the master lock.
struct PtyMasterCell {
    explicit PtyMasterCell(platform::posix::PtyMaster master) : master(std::move(master)) {}
    std::mutex mutex; // the master lock
    platform::posix::PtyMaster master;
};

class PtySession : public std::enable_shared_from_this<PtySession> {
public:
    // A record without a terminal or child: writes and resizes fail and a
    // stop only waits (stand-ins for sessions in tests derive from it).
    PtySession();
    PtySession(std::shared_ptr<PtyWriter> writer, std::shared_ptr<ExitCell> exit_cell,
               std::shared_ptr<PtyOutput> output_state, std::unique_ptr<PtyMasterCell> master,
               std::uint32_t pid);
    virtual ~PtySession() = default;
    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;

    const std::shared_ptr<PtyWriter> writer;
    const std::shared_ptr<ExitCell> exit_cell;
    const std::shared_ptr<PtyOutput> output_state;
    const std::unique_ptr<PtyMasterCell> master;
    // The child's pid, which is also its process group's id.
    const std::uint32_t pid = 0;
    // Set (by exchange) when the app itself ends the session: it is then
    // never re-attached and its end is not reported to a chat window.
    std::atomic<bool> closing{false};

    // The exit record, or none while the child runs.
    std::optional<PtyExit> exit_state() const;
    // Stores the exit record and wakes every waiter.
    void set_exit(PtyExit exit);
    // Waits up to `timeout` for the exit record; true when it is there.
    bool wait_for_exit(std::chrono::milliseconds timeout) const;

    // What a stop does to a running child: the quit key (0x11), then
    // SIGKILL to its process group under the exit lock while no exit is
    // recorded. Stand-ins override them.
    virtual void send_quit_key();
    virtual void kill_process_group();
};

inline constexpr std::uint8_t quit_key = 0x11;

// The grid limits of every terminal: columns 2..1000, rows 1..1000.
platform::posix::PtySize clamp_pty_size(std::uint16_t cols, std::uint16_t rows);

std::optional<PtyExit> session_exit_state(const PtySession& session);
// Waits until the child has ended or `seconds` have passed.
std::optional<PtyExit> wait_session_exit(const PtySession& session, unsigned seconds);

// Writes every byte under the writer lock (an empty write succeeds at
// once); the system's error when the terminal cannot take them.
base::Status write_to_pty(PtyWriter& writer, std::span<const std::uint8_t> bytes);

// Resizes the terminal to the clamped size under the master lock; fails
// with "the PTY could not be resized: <reason>".
base::Status resize_pty(PtySession& session, std::uint16_t cols, std::uint16_t rows);
// The terminal's size under the master lock, or none when it cannot be
// read.
std::optional<platform::posix::PtySize> pty_size(PtySession& session);

// Ends a running child: the quit key on the thread "kiv-chat-pty-quit", up
// to 1 s for it to leave, then SIGKILL to its process group and up to 2 s
// more. Returns at once when the child has ended. Never fails; blocks for
// up to 3 s, so never call it on the main thread.
void stop_session(PtySession& session);
// Marks the session closing (whatever it was) and stops it; the caller's
// reference is used up.
void close_and_stop_session(std::shared_ptr<PtySession> session);
// The body of "kiv-chat-close": stop the session, then destroy its window
// (a failure is ignored; the destroyed event removes the session).
void stop_and_destroy_chat_window(platform::ui::Window window, std::shared_ptr<PtySession> session);

} // namespace kiv::chat
