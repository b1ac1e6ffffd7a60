#pragma once

// The output path of a terminal session: the reader takes the bytes off the
// PTY as fast as they come; the forwarder gathers them into batches (at
// most one flush per 8 ms while output keeps coming, at most 256 KiB per
// batch, never splitting a read), lets the mode scanner see each batch and
// hands it to the session's sink; when the output has ended it tells the
// waiter, so the exit report follows the last output.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/queue.h"
#include "chat/pty_session.h"
#include "platform/ipc.h"
#include "platform/posix/unique_fd.h"

namespace kiv::chat {

using Chunk = std::vector<std::uint8_t>;
// The forwarder's message to the waiter: the last output has been flushed.
struct OutputDone {};

inline constexpr std::size_t pty_read_size = 65536;
inline constexpr std::size_t max_output_batch = 262144;
inline constexpr std::chrono::milliseconds output_flush_interval{8};
// The output a page may fall behind by before the reader stops reading.
inline constexpr std::size_t output_backlog_cap = 4 << 20;

// The body of "kiv-chat-pty-read": reads until the PTY ends, an error, or
// the forwarder is gone; while `backlog` is at its cap it waits instead.
void read_pty_loop(base::QueueSender<Chunk> chunks, platform::posix::UniqueFd reader,
                   std::shared_ptr<OutputBacklog> backlog);

// The body of "kiv-chat-pty-forward": batches and flushes until the reader
// has ended and every chunk is out, then sends the done message.
void forward_output_loop(base::QueueReceiver<Chunk> chunks, base::QueueSender<OutputDone> done,
                         std::shared_ptr<PtyOutput> output);

// Scans the batch and hands it to the current sink, in one hold of the
// output lock; the batch counts in the backlog until the sink lets go.
void flush_output_batch(PtyOutput& output, Chunk batch);

// The chat window's sink: each batch as one raw byte message on `output`,
// counted in the backlog until the page has taken it; a failed send (the
// page is gone) drops it.
void send_pty_output(const platform::ui::Channel& output, Chunk batch,
                     std::shared_ptr<void> until_taken);
OutputSink pty_output_sink(platform::ui::Channel output);

} // namespace kiv::chat
