/*
 * Carries a terminal child's end from the kernel to whoever shows it. wait_child_loop runs the
 * steps in order: record_child_exit stores the result in the shared ExitCell, await_output_drained
 * lets the last output go ahead, and the exit sink is then taken from PtyOutput and called. For a
 * chat window that sink leads to on_chat_exit, which closes the window, sends the record as JSON
 * or stays silent.
 */
#include "chat/pty_exit.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include "chat/chats.h"
#include "platform/app.h"

namespace kiv::chat {

namespace posix = platform::posix;
namespace ui = platform::ui;

std::string signal_text(int signal) {
    if (const char* text = ::sigdescr_np(signal)) {
        return text;
    }
    return "Signal " + std::to_string(signal);
}

// A normal exit carries a code and no signal, a death by signal the reverse; a status that is
// neither gives a default record.
PtyExit pty_exit_of_status(int wait_status) {
    if (auto code = posix::exit_code_of(wait_status)) {
        return PtyExit{*code == 0, static_cast<std::uint32_t>(*code), std::nullopt};
    }
    if (auto signal = posix::term_signal_of(wait_status)) {
        return PtyExit{false, std::nullopt, signal_text(*signal)};
    }
    return PtyExit{};
}

PtyExit record_child_exit(std::uint32_t pid, posix::Child& child, ExitCell& cell) {
    // Waiting leaves the child unreaped, so its pid (and group id) cannot
    // be reused while a stop may still signal it.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    PtyExit record;
    {
        // Reaping and recording share one hold, so a thread that takes this mutex finds either a
        // child not yet reaped here or the finished record. The long wait is already over by then,
        // which keeps the hold short.
        std::lock_guard lock(cell.mutex);
        auto status = child.wait();
        record = status ? pty_exit_of_status(*status) : PtyExit{};
        cell.record = record;
    }
    cell.changed.notify_all();
    return record;
}

// Waits in 50 ms slices and charges a slice to the 500 ms budget only if the backlog is below its
// cap when the slice ends. If it is full after three slices, the wait can last 650 ms. A closed
// queue ends the wait just as a message does.
void await_output_drained(base::QueueReceiver<OutputDone>& done, const OutputBacklog* backlog) {
    using Clock = std::chrono::steady_clock;
    constexpr std::chrono::milliseconds slice{50};
    std::chrono::milliseconds left = output_drain_limit;
    while (left.count() > 0) {
        const std::chrono::milliseconds step = std::min(left, slice);
        if (done.receive_until(Clock::now() + step).kind !=
            base::Received<OutputDone>::Kind::nothing_yet) {
            return;
        }
        if (backlog == nullptr || backlog->pending() < backlog->cap()) {
            left -= step;
        }
    }
}

void wait_child_loop(base::QueueReceiver<OutputDone> done, std::unique_ptr<posix::Child> child,
                     std::shared_ptr<ExitCell> exit_cell, std::shared_ptr<PtyOutput> output,
                     std::uint32_t pid) {
    PtyExit record = record_child_exit(pid, *child, *exit_cell);
    child.reset();
    await_output_drained(done, output->backlog.get());
    std::optional<ExitSink> sink;
    {
        std::lock_guard lock(output->mutex);
        // The sink is moved out under the lock, so it is reported to at most once, and called
        // after unlocking, so it may take the output lock itself.
        sink = std::exchange(output->on_exit, std::nullopt);
    }
    if (sink && *sink) {
        (*sink)(std::move(record));
    }
    sink.reset();
    done.close();
    exit_cell.reset();
    output.reset();
}

std::string pty_exit_json(const PtyExit& exit) {
    nlohmann::ordered_json j;
    j["success"] = exit.success;
    j["code"] = exit.code ? nlohmann::ordered_json(*exit.code) : nlohmann::ordered_json(nullptr);
    j["signal"] =
        exit.signal ? nlohmann::ordered_json(*exit.signal) : nlohmann::ordered_json(nullptr);
    // Invalid UTF-8 in the text is replaced instead of making dump throw.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

base::Status send_pty_exit(const ui::Channel& channel, const PtyExit& exit) {
    return channel.send_json(pty_exit_json(exit));
}

// The tests run from silence to report: quitting or closing returns at once, then a clean exit
// tries the window. If the app or the window is gone, even a clean exit is sent on the channel.
void on_chat_exit(const std::weak_ptr<ui::App>& weak_app, const std::weak_ptr<Chats>& weak_chats,
                  const std::string& label, const ui::Channel& exit, PtyExit record) {
    std::shared_ptr<ui::App> app = weak_app.lock();
    if (app) {
        std::shared_ptr<Chats> chats = weak_chats.lock();
        if (chats && chats->quitting.load()) {
            return;
        }
        if (chats) {
            std::shared_ptr<PtySession> session = find_session(*chats, label);
            if (session && session->closing.load()) {
                return;
            }
        }
        if (record.success) {
            if (std::optional<ui::Window> window = app->get_window(label)) {
                (void)window->close();
                return;
            }
        }
    }
    (void)send_pty_exit(exit, record);
}

ExitSink chat_exit_sink(std::weak_ptr<ui::App> app, std::weak_ptr<Chats> chats, std::string label,
                        ui::Channel exit) {
    // The weak pointers keep a stored sink from prolonging the life of the app or the chats;
    // on_chat_exit locks them when the exit comes.
    return [app = std::move(app), chats = std::move(chats), label = std::move(label),
            exit = std::move(exit)](PtyExit record) {
        on_chat_exit(app, chats, label, exit, std::move(record));
    };
}

} // namespace kiv::chat
