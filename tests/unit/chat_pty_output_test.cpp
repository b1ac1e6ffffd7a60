/*
 * Checks the path of terminal output: read_pty_loop reads a descriptor into chunks on a queue, and
 * forward_output_loop joins queued chunks into batches, runs the mode scanner over them and hands
 * them to a sink. When the chunk queue ends, the forwarder sends a done message on a second queue.
 * Some tests run the forwarder alone on a queue filled beforehand, others call one step directly
 * or use real threads on a pipe. The queue's own end states are checked last.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "chat/pty_output.h"

namespace kiv::chat {
namespace {

// A sink that notes every batch, and the done message after them.
struct Recorder {
    // With real threads the sink runs on the forwarder's thread while the test's thread may read,
    // so each access takes this lock.
    std::mutex mutex;
    std::vector<Chunk> batches;
    std::vector<std::string> events;

    // The sink captures this recorder by pointer, so the recorder must outlive every output that
    // uses it.
    OutputSink sink() {
        return [this](Chunk batch, std::shared_ptr<void>) {
            std::lock_guard lock(mutex);
            events.push_back("batch " + std::to_string(batch.size()));
            batches.push_back(std::move(batch));
        };
    }
    std::vector<std::size_t> sizes() {
        std::lock_guard lock(mutex);
        std::vector<std::size_t> out;
        for (const Chunk& b : batches) {
            out.push_back(b.size());
        }
        return out;
    }
    std::string text() {
        std::lock_guard lock(mutex);
        std::string out;
        for (const Chunk& b : batches) {
            out.append(b.begin(), b.end());
        }
        return out;
    }
};

Chunk filled(std::size_t n, char c) {
    return Chunk(n, static_cast<std::uint8_t>(c));
}

// Queues the chunks, closes the queue and runs the forwarder to its end.
std::vector<std::size_t> forward_all(std::vector<Chunk> chunks, Recorder& recorder,
                                     bool* done_sent = nullptr) {
    auto [tx, rx] = base::make_queue<Chunk>();
    auto [done_tx, done_rx] = base::make_queue<OutputDone>();
    for (Chunk& c : chunks) {
        EXPECT_TRUE(tx.send(std::move(c)));
    }
    // The forwarder runs on this same thread next, so without the close it would wait for chunks
    // that nobody can send.
    tx.close();
    auto output = std::make_shared<PtyOutput>();
    output->sink = recorder.sink();
    forward_output_loop(std::move(rx), std::move(done_tx), output);
    if (done_sent) {
        *done_sent = done_rx.try_receive().kind == base::Received<OutputDone>::Kind::item;
    }
    return recorder.sizes();
}

TEST(ChatPtyOutput, BatchesNeverPassTheLimitNorSplitAChunk) {
    struct Case {
        const char* name;
        std::vector<std::size_t> chunks;
        std::vector<std::size_t> batches;
    };
    // The limit is 262144 bytes. 200000 + 65536 = 265536 passes it, so the second chunk waits for
    // its own batch; four chunks of 65536 fill it exactly and the last 10 bytes follow alone; 1000
    // chunks of 100 fit in one batch of 100000.
    const std::vector<Case> cases = {
        {"a chunk that would overflow starts the next batch", {200000, 65536}, {200000, 65536}},
        {"exactly the limit is flushed at once", {65536, 65536, 65536, 65536, 10}, {262144, 10}},
        {"queued small chunks go out together", std::vector<std::size_t>(1000, 100), {100000}},
        {"one chunk", {1}, {1}},
        {"nothing at all", {}, {}},
    };
    for (const Case& c : cases) {
        Recorder recorder;
        std::vector<Chunk> chunks;
        char fill = 'a';
        std::string expected;
        for (std::size_t n : c.chunks) {
            chunks.push_back(filled(n, fill));
            expected.append(n, fill);
            // Neighbouring chunks get different letters, so chunks swapped on the way would show
            // up in the text.
            fill = fill == 'z' ? 'a' : static_cast<char>(fill + 1);
        }
        bool done = false;
        EXPECT_EQ(forward_all(std::move(chunks), recorder, &done), c.batches) << c.name;
        EXPECT_EQ(recorder.text(), expected) << c.name;
        EXPECT_TRUE(done) << c.name;
    }
}

TEST(ChatPtyOutput, TheScannerSeesEveryBatchBeforeTheSink) {
    PtyOutput output;
    std::vector<std::string> seen;
    output.sink = [&](Chunk batch, std::shared_ptr<void>) {
        // The scanner has already run over this batch.
        seen.push_back(std::string(batch.begin(), batch.end()) + " | " +
                       mode_replay(output.scanner));
    };
    // The sequence ESC [ ? 2004 h is cut in two. After the first batch the replay is empty, and
    // after the second it holds the whole sequence, so the scanner must carry its state across
    // batches.
    const std::string first = "a\x1b[?20";
    const std::string second = "04h b";
    flush_output_batch(output, Chunk(first.begin(), first.end()));
    flush_output_batch(output, Chunk(second.begin(), second.end()));
    EXPECT_EQ(seen, (std::vector<std::string>{first + " | ", second + " | \x1b[?2004h"}));
}

TEST(ChatPtyOutput, ThePipeToTheSinkKeepsEveryByteInOrder) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    platform::posix::UniqueFd read_end(fds[0]);
    platform::posix::UniqueFd write_end(fds[1]);

    Recorder recorder;
    auto output = std::make_shared<PtyOutput>();
    output->sink = recorder.sink();
    auto [tx, rx] = base::make_queue<Chunk>();
    auto [done_tx, done_rx] = base::make_queue<OutputDone>();
    // The reader takes over the sender and the read end; the forwarder takes over the other queue
    // ends and shares the output.
    std::thread reader(read_pty_loop, std::move(tx), std::move(read_end), nullptr);
    std::thread forwarder(forward_output_loop, std::move(rx), std::move(done_tx), output);

    // Writes of every size, some bursts and some pauses.
    std::string written;
    // The fixed seed gives the same random sequence on each run, so a failure can be repeated.
    std::mt19937 random(7);
    for (int i = 0; i < 3000; ++i) {
        const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 4000)(random);
        std::string piece(n, static_cast<char>('A' + i % 26));
        piece.back() = '\n';
        written += piece;
        // At most 4000 bytes go in at once, below Linux's atomic pipe write size of 4096, so a
        // blocking write takes the whole piece or fails.
        ASSERT_EQ(::write(write_end.get(), piece.data(), piece.size()),
                  static_cast<ssize_t>(piece.size()));
        if (i % 500 == 0) {
            std::this_thread::yield();
        }
    }
    // Closing the last write end gives the reader its end of file. Both threads are joined before
    // the text is compared, so no batch can still be on its way.
    write_end.reset();
    reader.join();
    forwarder.join();

    EXPECT_EQ(recorder.text(), written);
    for (std::size_t size : recorder.sizes()) {
        EXPECT_LE(size, max_output_batch);
        // An empty batch must never reach the sink.
        EXPECT_GT(size, 0u);
    }
    // The done message comes after the last batch.
    EXPECT_EQ(done_rx.try_receive().kind, base::Received<OutputDone>::Kind::item);
}

TEST(ChatPtyOutput, TheReaderStopsWhenTheForwarderIsGone) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    platform::posix::UniqueFd read_end(fds[0]);
    platform::posix::UniqueFd write_end(fds[1]);
    auto [tx, rx] = base::make_queue<Chunk>();
    // The receiver is closed before the reader starts, so its first send finds nobody to take the
    // chunk.
    rx.close();
    std::thread reader(read_pty_loop, std::move(tx), std::move(read_end), nullptr);
    ASSERT_EQ(::write(write_end.get(), "x", 1), 1);
    reader.join(); // ends on its first chunk, with the pipe still open
    SUCCEED();
}

// An empty queue has two meanings: nothing yet while the sender is open, and closed once the
// sender is gone and the items are used up.
TEST(ChatPtyOutput, QueuesReportTheirEnds) {
    auto [tx, rx] = base::make_queue<int>();
    EXPECT_EQ(rx.try_receive().kind, base::Received<int>::Kind::nothing_yet);
    // The deadline has already passed, so this returns at once instead of waiting.
    EXPECT_EQ(rx.receive_until(std::chrono::steady_clock::now()).kind,
              base::Received<int>::Kind::nothing_yet);
    EXPECT_TRUE(tx.send(1));
    tx.close();
    EXPECT_EQ(rx.receive(), std::optional<int>(1)); // queued items outlive the sender
    EXPECT_EQ(rx.receive(), std::nullopt);
    EXPECT_EQ(rx.try_receive().kind, base::Received<int>::Kind::closed);

    auto [tx2, rx2] = base::make_queue<int>();
    rx2.close();
    // Sending to a closed receiver returns false, which is how a producer learns to stop.
    EXPECT_FALSE(tx2.send(2));
}

} // namespace
} // namespace kiv::chat
