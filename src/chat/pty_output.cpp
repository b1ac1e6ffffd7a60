/*
 * Moves terminal output from the PTY to the session's sink through two loops joined by a queue.
 * read_pty_loop counts each chunk in the OutputBacklog and queues it; forward_output_loop gathers
 * chunks into batches, and flush_output_batch scans and delivers them. The bytes stay counted
 * until the last holder of the batch's token lets go, which is what lets a stalled reader go on.
 * At the end the forwarder sends its done message after the final flush.
 */
#include "chat/pty_output.h"

#include "platform/posix/pty.h"

namespace kiv::chat {

namespace posix = platform::posix;

void OutputBacklog::wait_for_room() {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return pending_ < cap_; });
}

void OutputBacklog::add(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    pending_ += bytes;
}

// The returned pointer is a token, not an owner of the object it points to: its deleter runs once,
// when the last copy goes, and gives the bytes back. The captured self keeps the backlog alive
// until then. The backlog must itself be held by a shared_ptr, or shared_from_this throws.
std::shared_ptr<void> OutputBacklog::hold(std::size_t bytes) {
    std::shared_ptr<OutputBacklog> self = shared_from_this();
    OutputBacklog* at = self.get();
    return {at, [self = std::move(self), bytes](OutputBacklog*) {
                self->release(bytes);
            }};
}

std::size_t OutputBacklog::pending() const {
    std::lock_guard lock(mutex_);
    return pending_;
}

void OutputBacklog::release(std::size_t bytes) {
    bool room = false;
    {
        std::lock_guard lock(mutex_);
        const bool was_full = pending_ >= cap_;
        // Clamped because the count is unsigned and would wrap below zero.
        pending_ -= std::min(bytes, pending_);
        room = was_full && pending_ < cap_;
    }
    // Readers sleep only while the count is at or above the cap, so waking them on the crossing is
    // enough; a drop that stays above it wakes no one.
    if (room) {
        room_.notify_all();
    }
}

void read_pty_loop(base::QueueSender<Chunk> chunks, posix::UniqueFd reader,
                   std::shared_ptr<OutputBacklog> backlog) {
    std::vector<std::uint8_t> buffer(pty_read_size);
    while (true) {
        if (backlog) {
            // Room is checked before the read, not for its size, so one reader can pass the cap by
            // less than one read. While it waits, unread output stays in the PTY and can in turn
            // hold up the program writing it.
            backlog->wait_for_room();
        }
        auto n = posix::read_pty(reader.get(), buffer);
        if (!n || *n == 0) {
            break; // the terminal has ended (or failed): no one to tell
        }
        Chunk chunk(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
        if (backlog) {
            // Counted before sending: the forwarder could otherwise release the bytes first, the
            // clamp would swallow that, and the later add would never be undone.
            backlog->add(chunk.size());
        }
        if (!chunks.send(std::move(chunk))) {
            break;
        }
    }
    chunks.close();
    reader.reset();
}

void flush_output_batch(PtyOutput& output, Chunk batch) {
    // Created before the lock and so destroyed after it; with no sink the bytes are given back
    // once the output lock is free.
    std::shared_ptr<void> until_taken =
        output.backlog ? output.backlog->hold(batch.size()) : nullptr;
    std::lock_guard lock(output.mutex);
    // The scan must come before the batch is moved away. Sharing the lock with delivery keeps the
    // scanner's modes in step with the batches handed out.
    scan_private_modes(output.scanner, batch);
    if (output.sink) {
        output.sink(std::move(batch), std::move(until_taken));
    }
}

void forward_output_loop(base::QueueReceiver<Chunk> chunks, base::QueueSender<OutputDone> done,
                         std::shared_ptr<PtyOutput> output) {
    using Clock = std::chrono::steady_clock;
    using Kind = base::Received<Chunk>::Kind;

    std::optional<Chunk> carried;
    std::optional<Clock::time_point> last_flush;
    bool open = true;
    while (true) {
        Chunk batch;
        if (carried) {
            batch = std::move(*carried);
            carried.reset();
        } else {
            std::optional<Chunk> first = chunks.receive();
            if (!first) {
                break; // closed and empty
            }
            batch = std::move(*first);
        }
        const Clock::time_point now = Clock::now();
        // Output after a quiet spell goes out at once, a steady stream every 8 ms. With a flush at
        // 100 ms, a chunk at 103 waits until 108, while one at 120 has its deadline at 120.
        const Clock::time_point deadline =
            (!last_flush || now - *last_flush >= output_flush_interval)
                ? now
                : *last_flush + output_flush_interval;

        while (batch.size() < max_output_batch) {
            base::Received<Chunk> got = chunks.try_receive();
            if (got.kind == Kind::nothing_yet) {
                if (Clock::now() >= deadline) {
                    break;
                }
                // Woken once: when the batch would be full, or at the
                // deadline with whatever came meanwhile.
                got = chunks.receive_until(deadline, max_output_batch - batch.size());
                if (got.kind == Kind::nothing_yet) {
                    break; // the deadline came
                }
            }
            if (got.kind == Kind::closed) {
                open = false;
                break;
            }
            Chunk& chunk = *got.item;
            // Chunks stay whole: 200000 bytes plus a read of 65536 would pass 262144, so the read
            // starts the next batch. It fits there, as a read is far below the limit.
            if (batch.size() + chunk.size() > max_output_batch) {
                carried = std::move(chunk);
                break;
            }
            batch.insert(batch.end(), chunk.begin(), chunk.end());
        }
        flush_output_batch(*output, std::move(batch));
        last_flush = Clock::now();
        if (!carried && !open) {
            break;
        }
    }
    // Whatever is still queued goes out as batches of their own.
    while (true) {
        base::Received<Chunk> got = chunks.try_receive();
        if (got.kind != Kind::item) {
            break;
        }
        flush_output_batch(*output, std::move(*got.item));
    }
    (void)done.send(OutputDone{});
    chunks.close();
    done.close();
    output.reset();
}

void send_pty_output(const platform::ui::Channel& output, Chunk batch,
                     std::shared_ptr<void> until_taken) {
    (void)output.send_bytes(std::move(batch), std::move(until_taken));
}

OutputSink pty_output_sink(platform::ui::Channel output) {
    return [output = std::move(output)](Chunk batch, std::shared_ptr<void> until_taken) {
        send_pty_output(output, std::move(batch), std::move(until_taken));
    };
}

} // namespace kiv::chat
