#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "base/result.h"
#include "platform/unique_function.h"

namespace kiv::platform::ui {

// The tasks posted to the main thread, run in the order they were posted.
// Posting never waits for the main thread: it appends and, when no run is
// pending yet, asks the loop for one through `wake`. Once closed (the loop
// is ending) posts fail and the tasks still queued are dropped unrun, which
// tells anyone waiting for them.
class MainQueue {
public:
    explicit MainQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

    base::Status post(Task task);
    // Main thread: runs the tasks queued so far; tasks they post run at the
    // next call. Once a task has closed the queue, the rest are dropped.
    void run_pending();
    void close();
    bool closed() const;

private:
    std::function<void()> wake_;
    mutable std::mutex mutex_;
    std::deque<Task> queue_;
    bool wake_pending_ = false;
    bool closed_ = false;
};

} // namespace kiv::platform::ui
