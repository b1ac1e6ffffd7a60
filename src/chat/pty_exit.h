#pragma once

// The end of a terminal session: the waiter thread reaps the child, records
// how it ended, waits briefly for the last output to reach the page and
// then hands the record to the session's exit sink. A chat window closes
// after a clean exit and otherwise shows the record; ends the app caused
// itself (the window closing, the app quitting) are not reported.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/queue.h"
#include "base/result.h"
#include "chat/pty_output.h"
#include "chat/pty_session.h"
#include "platform/ipc.h"
#include "platform/posix/spawn.h"

namespace kiv::platform::ui {
class App;
}

namespace kiv::chat {

struct Chats;

inline constexpr std::chrono::milliseconds output_drain_limit{500};

// The body of "kiv-chat-pty-wait".
void wait_child_loop(base::QueueReceiver<OutputDone> done,
                     std::unique_ptr<platform::posix::Child> child,
                     std::shared_ptr<ExitCell> exit_cell, std::shared_ptr<PtyOutput> output,
                     std::uint32_t pid);

// Waits for the child's end without reaping it, then reaps it and stores
// the record in one hold of the exit lock.
PtyExit record_child_exit(std::uint32_t pid, platform::posix::Child& child, ExitCell& exit_cell);

// Returns on the forwarder's done message, the queue's end, or after 500 ms
// of waiting while `backlog` (if any) is below its cap: while the page
// holds the reader back the last output is on its way, and the report must
// come after it.
void await_output_drained(base::QueueReceiver<OutputDone>& done,
                          const OutputBacklog* backlog = nullptr);

// The record of a wait status.
PtyExit pty_exit_of_status(int wait_status);
// The system's description of a signal, or "Signal <n>" when it has none.
std::string signal_text(int signal);

// {"success":…,"code":…,"signal":…}, compact, keys in this order.
std::string pty_exit_json(const PtyExit& exit);
// Sends the record as one JSON message on the channel.
base::Status send_pty_exit(const platform::ui::Channel& channel, const PtyExit& exit);

// The chat window's exit sink: unless the app is quitting or the window's
// session is closing, a clean exit closes the window (when it is still
// there) and any other end is sent on `exit`.
void on_chat_exit(const std::weak_ptr<platform::ui::App>& app, const std::weak_ptr<Chats>& chats,
                  const std::string& label, const platform::ui::Channel& exit, PtyExit record);
ExitSink chat_exit_sink(std::weak_ptr<platform::ui::App> app, std::weak_ptr<Chats> chats,
                        std::string label, platform::ui::Channel exit);

} // namespace kiv::chat
