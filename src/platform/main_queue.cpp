/*
 * Hands tasks from posting threads to the main thread. post() fills the queue under the mutex and
 * run_pending() takes the whole batch out, so tasks run with the mutex free and may post or close
 * the queue themselves.
 */
#include "platform/main_queue.h"

#include <cstdio>

#include "platform/task_runtime.h"

namespace kiv::platform::ui {

base::Status MainQueue::post(Task task) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return base::fail("the event loop has ended");
        }
        queue_.push_back(std::move(task));
        // One wake covers a whole batch: three posts before the next run call wake_ once.
        if (!wake_pending_) {
            wake_pending_ = true;
            wake = true;
        }
    }
    if (wake) {
        wake_();
    }
    return {};
}

void MainQueue::run_pending() {
    std::deque<Task> batch;
    {
        std::lock_guard lock(mutex_);
        // Cleared in the same locked step as the swap, so a post arriving during the batch asks
        // for a new run.
        wake_pending_ = false;
        batch.swap(queue_);
    }
    while (!batch.empty()) {
        Task task = std::move(batch.front());
        batch.pop_front();
        try {
            task();
        } catch (...) {
            std::fprintf(stderr, "kiv-app: a main-thread task failed: %s\n",
                         detail::describe_exception(std::current_exception()).c_str());
        }
        task = nullptr;
        // A task that closed the queue ended the loop: what was posted after
        // it goes unrun, like what is still queued.
        if (closed()) {
            batch.clear();
        }
    }
}

void MainQueue::close() {
    // Declared outside the locked scope, so the dropped tasks are destroyed after the mutex is
    // released and their destructors may use the queue.
    std::deque<Task> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(queue_);
    }
}

bool MainQueue::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

} // namespace kiv::platform::ui
