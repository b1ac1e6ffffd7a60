/*
 * Callers append lines to a queue guarded by a mutex, and one writer thread takes them off the
 * front and writes them to standard output. The same condition variable wakes the writer for new
 * work and wakes flush() once a write has finished, hence notify_all everywhere. After stop the
 * writer still empties the queue before it ends, so the destructor's join waits for those lines.
 */
#include "output.h"

#include <unistd.h>

#include <cerrno>

#include "platform/posix/threads.h"

namespace kiv::testhost {

namespace {

void write_all(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return; // the reader is gone; nothing more can be said
        }
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

Output::Output() {
    writer_ = std::thread([this] {
        platform::posix::name_this_thread("testhost-out");
        run();
    });
}

Output::~Output() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    writer_.join();
}

void Output::line(std::string text) {
    text.push_back('\n');
    {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(text));
    }
    changed_.notify_all();
}

void Output::flush() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return (lines_.empty() && !writing_) || stop_; });
}

void Output::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [&] { return !lines_.empty() || stop_; });
        if (lines_.empty()) {
            return;
        }
        std::string text = std::move(lines_.front());
        lines_.pop_front();
        // Covers the line already popped but still being written with the mutex released; without
        // it flush() would see an empty queue too early.
        writing_ = true;
        lock.unlock();
        write_all(text);
        lock.lock();
        writing_ = false;
        changed_.notify_all();
    }
}

} // namespace kiv::testhost
