/*
 * Holds the state of one terminal child and stops it in stages. An exit is stored under the exit
 * lock and then announced, so waiters and the stop path decide by the same record. Writes take the
 * writer lock, while resizes and size queries take the master lock, so a blocked write holds up
 * neither a resize nor a wait for the end.
 */
#include "chat/pty_session.h"

#include <csignal>

#include "platform/posix/threads.h"

namespace kiv::chat {

namespace posix = platform::posix;

PtySession::PtySession()
    : writer(std::make_shared<PtyWriter>(posix::UniqueFd())),
      exit_cell(std::make_shared<ExitCell>()), output_state(std::make_shared<PtyOutput>()),
      master(std::make_unique<PtyMasterCell>(posix::PtyMaster())) {}

PtySession::PtySession(std::shared_ptr<PtyWriter> writer, std::shared_ptr<ExitCell> exit_cell,
                       std::shared_ptr<PtyOutput> output_state,
                       std::unique_ptr<PtyMasterCell> master, std::uint32_t pid)
    : writer(std::move(writer)), exit_cell(std::move(exit_cell)),
      output_state(std::move(output_state)), master(std::move(master)), pid(pid) {}

std::optional<PtyExit> PtySession::exit_state() const {
    std::lock_guard lock(exit_cell->mutex);
    return exit_cell->record;
}

void PtySession::set_exit(PtyExit exit) {
    {
        std::lock_guard lock(exit_cell->mutex);
        exit_cell->record = std::move(exit);
    }
    exit_cell->changed.notify_all();
}

bool PtySession::wait_for_exit(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(exit_cell->mutex);
    // The predicate is tested before the first sleep, so an exit recorded earlier returns true at
    // once, and a spurious wake-up goes back to waiting.
    return exit_cell->changed.wait_for(lock, timeout,
                                       [&] { return exit_cell->record.has_value(); });
}

void PtySession::send_quit_key() {
    const std::uint8_t key[] = {quit_key};
    (void)write_to_pty(*writer, key);
}

void PtySession::kill_process_group() {
    // The waiter reaps and records under this same lock, so the pid cannot be reused between the
    // check and the signal. A pid of 0 must be skipped: negated it stays 0, and kill would signal
    // the app's own process group.
    std::lock_guard lock(exit_cell->mutex);
    // Only while the child is unreaped: its pid still names its group.
    if (!exit_cell->record && pid > 0) {
        (void)::kill(-static_cast<pid_t>(pid), SIGKILL);
    }
}

posix::PtySize clamp_pty_size(std::uint16_t cols, std::uint16_t rows) {
    posix::PtySize size;
    // Zero columns become 2 and 1200 become 1000; values between the limits pass unchanged.
    size.cols = cols < 2 ? 2 : (cols > 1000 ? 1000 : cols);
    size.rows = rows < 1 ? 1 : (rows > 1000 ? 1000 : rows);
    return size;
}

std::optional<PtyExit> session_exit_state(const PtySession& session) {
    return session.exit_state();
}

std::optional<PtyExit> wait_session_exit(const PtySession& session, unsigned seconds) {
    (void)session.wait_for_exit(std::chrono::seconds(seconds));
    return session.exit_state();
}

base::Status write_to_pty(PtyWriter& writer, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(writer.mutex);
    // The descriptor's writes go straight to the terminal: nothing is held
    // back that a flush would have to push.
    return posix::write_pty(writer.fd.get(), bytes);
}

base::Status resize_pty(PtySession& session, std::uint16_t cols, std::uint16_t rows) {
    std::lock_guard lock(session.master->mutex);
    base::Status resized = session.master->master.resize(clamp_pty_size(cols, rows));
    if (!resized) {
        return base::fail("the PTY could not be resized: " + resized.error());
    }
    return {};
}

std::optional<posix::PtySize> pty_size(PtySession& session) {
    std::lock_guard lock(session.master->mutex);
    auto size = session.master->master.size();
    if (!size) {
        return std::nullopt;
    }
    return *size;
}

// The session must be owned by a shared_ptr, because the quit thread takes its own reference and
// may outlive this call.
void stop_session(PtySession& session) {
    if (session.exit_state()) {
        return;
    }
    // The quit key goes out on its own thread: a terminal whose input is
    // full would hold up the stop.
    (void)posix::spawn_named_thread("kiv-chat-pty-quit",
                                    [keep = session.shared_from_this()] { keep->send_quit_key(); });
    if (wait_session_exit(session, 1)) {
        return;
    }
    // If the exit arrives just after the wait ran out, no signal is sent: the kill checks the
    // record again under the exit lock.
    session.kill_process_group();
    (void)wait_session_exit(session, 2);
}

void close_and_stop_session(std::shared_ptr<PtySession> session) {
    if (!session) {
        return;
    }
    // Set before the stop, so that a pty_start that finds this session during the wait is refused
    // instead of attaching to it.
    session->closing.store(true);
    stop_session(*session);
    session.reset();
}

void stop_and_destroy_chat_window(platform::ui::Window window,
                                  std::shared_ptr<PtySession> session) {
    // Without a session there is nothing to wait for, and the window is destroyed straight away.
    if (session) {
        stop_session(*session);
    }
    (void)window.destroy();
    session.reset();
}

} // namespace kiv::chat
