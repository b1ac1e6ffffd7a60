/*
 * Opens a pseudo-terminal, spawns a command on it and ties it to three threads, or hands a running
 * session to a new page. Output goes from the reader through a queue to the forwarder, which has a
 * second queue to the waiter to tell it that the output is done. pty_start chooses between the two
 * paths while it holds the sessions lock. A re-attachment swaps the sinks under the output lock
 * and then changes the terminal's size so that the program redraws.
 */
#include "chat/pty_start.h"

#include <sys/stat.h>
#include <thread>

#include "chat/chats.h"
#include "chat/core_command.h"
#include "chat/pty_exit.h"
#include "chat/pty_output.h"
#include "core/app_log.h"
#include "core/command_line.h"
#include "hub/command_spec.h"
#include "platform/app.h"
#include "platform/posix/pty.h"
#include "platform/posix/threads.h"

namespace kiv::chat {

namespace posix = platform::posix;
namespace ui = platform::ui;

namespace {

constexpr std::chrono::milliseconds repaint_delay{150};

// stat follows symbolic links, so a link to a folder counts; a failing stat gives false.
bool is_folder(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

base::Status spawn_thread(const char* name, std::function<void()> body) {
    base::Status started = posix::spawn_named_thread(name, std::move(body));
    if (!started) {
        return base::fail(std::string(name) + " could not start: " + started.error());
    }
    return {};
}

// A sleep that a signal cannot cut short.
void sleep_for_whole(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_until(until);
    }
}

// Makes the program redraw for a re-attached page: a size change makes
// the kernel signal it. Failures are logged, never returned.
void force_repaint(const core::Core* core, const std::shared_ptr<PtySession>& session,
                   std::uint16_t cols, std::uint16_t rows) {
    // Clamped before the comparison because the terminal is given clamped sizes: a request for 0
    // rows has to match a terminal of 1 row.
    const posix::PtySize requested = clamp_pty_size(cols, rows);
    const std::optional<posix::PtySize> now = pty_size(*session);
    base::Status done;
    if (now && *now != requested) {
        done = resize_pty(*session, requested.cols, requested.rows);
    } else {
        // Same size: the kernel would not tell the program, so change it by
        // one and put it back shortly.
        posix::PtySize jiggled = requested;
        // 80 by 24 goes to 80 by 23. A single row cannot shrink, since resize_pty would clamp 0
        // back to 1, so the columns change instead: 80 by 1 goes to 81 by 1.
        if (requested.rows > 1) {
            jiggled.rows = static_cast<std::uint16_t>(requested.rows - 1);
        } else {
            jiggled.cols =
                static_cast<std::uint16_t>(std::min<std::uint16_t>(requested.cols, 999) + 1);
        }
        done = resize_pty(*session, jiggled.cols, jiggled.rows);
        if (done) {
            // The way back needs a pause, which is spent on a separate thread because pty_start
            // calls this on the main thread with the sessions lock held.
            done = spawn_thread("kiv-chat-pty-repaint", [session, jiggled, requested] {
                restore_size_after_repaint(session, jiggled, requested);
            });
        }
    }
    if (!done) {
        core::log_app(core, "the TUI could not be made to repaint: " + done.error());
    }
}

// start_new means the old session's end has already been taken for reporting, so the caller puts a
// fresh session in its place.
enum class Reattach { done, start_new };

// Hands a running session over to a new page. Holds the output lock while
// it replays the modes and swaps the sinks, so no batch can reach the new
// page before the replay and every later batch goes there.
Reattach reattach(ui::App& app, const std::weak_ptr<Chats>& chats, const core::Core* core,
                  const std::string& label, const std::shared_ptr<PtySession>& session,
                  std::uint16_t cols, std::uint16_t rows, const ui::Channel& output,
                  const ui::Channel& exit) {
    OutputSink new_sink = pty_output_sink(output);
    ExitSink new_exit = chat_exit_sink(app.weak_from_this(), chats, label, exit);
    OutputSink old_sink;
    std::optional<ExitSink> old_exit;
    {
        PtyOutput& state = *session->output_state;
        std::lock_guard lock(state.mutex);
        // The waiter empties on_exit when it takes the sink to report the end. With it gone, a new
        // page attached here would never hear of the exit.
        if (!state.on_exit) {
            return Reattach::start_new; // ended and already reported
        }
        const std::string replay = mode_replay(state.scanner);
        if (!replay.empty()) {
            (void)output.send_bytes(ui::Bytes(replay.begin(), replay.end()));
        }
        // The old sinks are moved out rather than overwritten, so that what they own is destroyed
        // below, after the output lock is released.
        old_sink = std::exchange(state.sink, std::move(new_sink));
        old_exit = std::exchange(state.on_exit, std::move(new_exit));
    }
    old_sink = nullptr;
    old_exit.reset();
    // Runs after the output lock is released, since resizing takes the master lock and no two
    // session locks may be held together.
    force_repaint(core, session, cols, rows);
    return Reattach::done;
}

} // namespace

base::Result<std::shared_ptr<PtySession>> start_pty_session(SessionStart start) {
    const core::CommandSpec& command = start.command;
    const posix::PtySize size = clamp_pty_size(start.cols, start.rows);
    // Both paths are checked before the PTY is opened, so a missing one gets a message of its own
    // rather than a spawn error.
    if (!is_folder(command.cwd)) {
        return base::fail("KIV_HOME is not a folder: " + hub::path_text(command.cwd));
    }
    if (!is_file(command.program)) {
        return base::fail("kiv's Python does not exist: " + hub::path_text(command.program));
    }
    auto pty = posix::open_pty(size);
    if (!pty) {
        return base::fail("no PTY could be opened: " + pty.error());
    }
    auto child = posix::spawn_on_pty(hub::command_from_spec(command), *pty);
    if (!child) {
        return base::fail("`" + core::command_line_text(command) +
                          "` could not start: " + child.error());
    }
    // While the parent kept its own slave descriptor open, the reader would not see the terminal
    // close when the child exits.
    pty->slave.reset(); // the child holds the terminal now
    const pid_t pid = (*child)->pid();
    // The stop path negates this pid to address a process group, so zero or a negative value must
    // not get into a session.
    if (pid <= 0) {
        return base::fail("the TUI started without a process id");
    }
    // Reader, writer and master each own a separate descriptor for the same terminal, so closing
    // one does not cut off the others.
    auto reader = pty->master.duplicate();
    if (!reader) {
        return base::fail("the PTY cannot be read: " + reader.error());
    }
    auto writer_fd = pty->master.duplicate();
    if (!writer_fd) {
        return base::fail("the PTY cannot be written: " + writer_fd.error());
    }

    auto exit_cell = std::make_shared<ExitCell>();
    auto output = std::make_shared<PtyOutput>();
    output->backlog = std::make_shared<OutputBacklog>(output_backlog_cap);
    output->sink = std::move(start.sink);
    output->on_exit = std::move(start.on_exit);
    auto [chunk_tx, chunk_rx] = base::make_queue<Chunk>();
    auto [done_tx, done_rx] = base::make_queue<OutputDone>();

    // std::function needs copyable bodies: the move-only ends travel in
    // shared holders and are taken out when the thread starts.
    auto reader_parts = std::make_shared<std::pair<base::QueueSender<Chunk>, posix::UniqueFd>>(
        std::move(chunk_tx), std::move(*reader));
    // Moving the parts out empties the holder, so this body may run only once.
    KIV_TRY(spawn_thread("kiv-chat-pty-read", [reader_parts, backlog = output->backlog] {
        read_pty_loop(std::move(reader_parts->first), std::move(reader_parts->second), backlog);
    }));
    auto forward_parts =
        std::make_shared<std::pair<base::QueueReceiver<Chunk>, base::QueueSender<OutputDone>>>(
            std::move(chunk_rx), std::move(done_tx));
    KIV_TRY(spawn_thread("kiv-chat-pty-forward", [forward_parts, output] {
        forward_output_loop(std::move(forward_parts->first), std::move(forward_parts->second),
                            output);
    }));
    const auto child_pid = static_cast<std::uint32_t>(pid);
    auto wait_parts =
        std::make_shared<std::pair<base::QueueReceiver<OutputDone>, std::unique_ptr<posix::Child>>>(
            std::move(done_rx), std::move(*child));
    // The waiter takes ownership of the child. It is given the exit cell and the output but not
    // the session, so it does not keep the session object alive.
    KIV_TRY(spawn_thread("kiv-chat-pty-wait", [wait_parts, exit_cell, output, child_pid] {
        wait_child_loop(std::move(wait_parts->first), std::move(wait_parts->second), exit_cell,
                        output, child_pid);
    }));

    auto writer = std::make_shared<PtyWriter>(std::move(*writer_fd));
    auto master = std::make_unique<PtyMasterCell>(std::move(pty->master));
    return std::make_shared<PtySession>(std::move(writer), std::move(exit_cell), std::move(output),
                                        std::move(master), child_pid);
}

base::Status pty_start(ui::App& app, const std::string& label, const std::shared_ptr<Chats>& shared,
                       const core::Core* core, std::uint16_t cols, std::uint16_t rows,
                       ui::Channel output, ui::Channel exit) {
    Chats& chats = *shared;
    // The home lock is taken and let go before the sessions lock.
    const std::optional<ChosenHome> chosen = chosen_home(chats);
    if (!chosen) {
        return base::fail("No kiv checkout is chosen yet.");
    }
    // Held through the insert below, so a second start for this label finds the session of the
    // first.
    auto sessions = chats.sessions.lock();
    if (auto it = sessions->find(label); it != sessions->end()) {
        const std::shared_ptr<PtySession> found = it->second;
        if (found->closing.load()) {
            return base::fail("kiv tui is closing in this window.");
        }
        // The channels go in as const references, so they are still intact for the new start below
        // when the old session has already ended.
        if (reattach(app, shared, core, label, found, cols, rows, output, exit) == Reattach::done) {
            return {};
        }
    }
    SessionStart start;
    start.command = core_command(chosen->home.home, chosen->home.python, "tui");
    start.cols = cols;
    start.rows = rows;
    start.sink = pty_output_sink(std::move(output));
    start.on_exit = chat_exit_sink(app.weak_from_this(), shared, label, std::move(exit));
    // A failure returns here, before the insert, so the map keeps the entry it had.
    KIV_TRY_LET(session, start_pty_session(std::move(start)));
    (*sessions)[label] = std::move(*session); // an ended entry is let go
    return {};
}

void restore_size_after_repaint(std::shared_ptr<PtySession> session, posix::PtySize jiggled,
                                posix::PtySize requested) {
    sleep_for_whole(repaint_delay);
    // Suppose 80 by 24 was changed to 80 by 23. If the terminal still reads 80 by 23, the 24 rows
    // come back; if the page has meanwhile set 100 by 30, nothing is touched.
    if (session_exit_state(*session)) {
        return;
    }
    // Another size means the page resized meanwhile: its size stays.
    if (pty_size(*session) == jiggled) {
        (void)resize_pty(*session, requested.cols, requested.rows);
    }
    session.reset();
}

} // namespace kiv::chat
