#include "platform/task_runtime.h"

#include <cstdio>
#include <deque>
#include <system_error>
#include <thread>

#include "platform/posix/threads.h"

namespace kiv::platform {

namespace detail {

std::string describe_exception(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an unknown exception";
    }
}

namespace {
thread_local const void* current_pool = nullptr;
} // namespace

// A pool of detached threads that share this state. A thread is added
// whenever a task arrives and no idle thread is left to take it; a thread
// that stays idle for `keep_alive` ends.
class Pool {
public:
    Pool(std::string name, std::size_t max_threads, std::chrono::milliseconds keep_alive)
        : shared_(std::make_shared<Shared>()) {
        shared_->name = std::move(name);
        shared_->max_threads = max_threads;
        shared_->keep_alive = keep_alive;
    }

    ~Pool() { stop(); }

    // On failure `task` is handed back untouched.
    base::Status submit(Task& task) {
        std::unique_lock lock(shared_->mutex);
        if (shared_->stopping) {
            return base::fail("the task runtime has stopped");
        }
        shared_->queue.push_back(std::move(task));
        if (shared_->idle >= shared_->queue.size()) {
            shared_->wake.notify_one();
            return {};
        }
        if (shared_->threads >= shared_->max_threads) {
            return {}; // every thread is busy and the pool is full: it waits its turn
        }
        ++shared_->threads;
        try {
            std::thread(&Pool::thread_main, shared_).detach();
        } catch (const std::system_error& e) {
            --shared_->threads;
            if (shared_->threads == 0) {
                task = std::move(shared_->queue.back());
                shared_->queue.pop_back();
                return base::fail(e.what());
            }
            // A running thread takes it when it is free.
        }
        return {};
    }

    std::size_t threads() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->threads;
    }

    void stop() {
        std::deque<Task> dropped;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->stopping = true;
            dropped.swap(shared_->queue);
        }
        shared_->wake.notify_all();
        dropped.clear(); // their handles report cancellation at once
        std::unique_lock lock(shared_->mutex);
        // A pool thread that ends up here (its task released the last
        // reference to the runtime) must not wait for itself.
        const std::size_t self = current_pool == shared_.get() ? 1 : 0;
        shared_->ended.wait(lock, [&] { return shared_->threads <= self; });
    }

private:
    struct Shared {
        std::string name;
        std::size_t max_threads = 1;
        std::chrono::milliseconds keep_alive{0};
        mutable std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable ended;
        std::deque<Task> queue;
        std::size_t threads = 0;
        std::size_t idle = 0;
        bool stopping = false;
    };

    static void thread_main(std::shared_ptr<Shared> shared) {
        current_pool = shared.get();
        posix::name_this_thread(shared->name);
        std::unique_lock lock(shared->mutex);
        while (true) {
            if (shared->queue.empty() && !shared->stopping) {
                ++shared->idle;
                bool woke = shared->wake.wait_for(lock, shared->keep_alive, [&] {
                    return !shared->queue.empty() || shared->stopping;
                });
                --shared->idle;
                if (!woke) {
                    break; // idle for too long
                }
            }
            if (shared->stopping || shared->queue.empty()) {
                break;
            }
            Task task = std::move(shared->queue.front());
            shared->queue.pop_front();
            lock.unlock();
            try {
                task();
            } catch (...) {
                std::fprintf(stderr, "kiv-app: a task failed: %s\n",
                             describe_exception(std::current_exception()).c_str());
            }
            task = nullptr; // what the task owned goes before the next one starts
            lock.lock();
        }
        --shared->threads;
        shared->ended.notify_all();
    }

    std::shared_ptr<Shared> shared_;
};

} // namespace detail

TaskRuntime::TaskRuntime() : TaskRuntime(Options{}) {}

TaskRuntime::TaskRuntime(Options options)
    : workers_(std::make_unique<detail::Pool>("kiv-task", options.max_workers,
                                              options.worker_keep_alive)),
      blocking_(std::make_unique<detail::Pool>("kiv-blocking", options.max_blocking,
                                               options.blocking_keep_alive)) {}

TaskRuntime::~TaskRuntime() {
    shutdown();
}

base::Status TaskRuntime::spawn(Task task) {
    return workers_->submit(task);
}

base::Status TaskRuntime::submit(detail::Pool& pool, Task& task) {
    return pool.submit(task);
}

std::size_t TaskRuntime::worker_threads() const {
    return workers_->threads();
}
std::size_t TaskRuntime::blocking_threads() const {
    return blocking_->threads();
}

void TaskRuntime::shutdown() {
    workers_->stop();
    blocking_->stop();
}

} // namespace kiv::platform
