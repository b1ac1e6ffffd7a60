#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "base/result.h"
#include "platform/unique_function.h"

namespace kiv::platform {

namespace detail {

template <class T>
struct JoinState {
    using Value = base::Result<T>;
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Value> value;

    void set(Value v) {
        {
            std::lock_guard lock(mutex);
            if (value) {
                return;
            }
            value.emplace(std::move(v));
        }
        done.notify_all();
    }
};

std::string describe_exception(std::exception_ptr error);

class Pool;

} // namespace detail

// The outcome of a task started with a handle. `wait` gives the task's
// value, or a message when the task failed (it threw) or was cancelled (the
// runtime stopped before it ran); callers put their own words in front, as
// in "internal error: the task failed: ...".
template <class T>
class Join {
public:
    Join() = default;
    explicit Join(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}

    base::Result<T> wait() {
        std::unique_lock lock(state_->mutex);
        state_->done.wait(lock, [&] { return state_->value.has_value(); });
        return take(lock);
    }

    // None when the task has not ended within `timeout`.
    std::optional<base::Result<T>> wait_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(state_->mutex);
        if (!state_->done.wait_for(lock, timeout, [&] { return state_->value.has_value(); })) {
            return std::nullopt;
        }
        return take(lock);
    }

    bool valid() const { return state_ != nullptr; }

private:
    base::Result<T> take(std::unique_lock<std::mutex>&) {
        base::Result<T> out = std::move(*state_->value);
        state_->value.reset();
        state_->value.emplace(base::fail("the task's result was already taken"));
        return out;
    }

    std::shared_ptr<detail::JoinState<T>> state_;
};

// The asynchronous task runtime: worker threads for the bodies of commands
// and other background work, and a blocking pool for work that waits (child
// processes, pipes, the network, the user). Both grow a thread whenever a
// task would otherwise wait for a busy one, so a long step never starves a
// short one; idle threads end after a while. Tasks may start from any
// thread.
class TaskRuntime {
public:
    struct Options {
        std::size_t max_workers = 256;
        std::size_t max_blocking = 512;
        std::chrono::milliseconds worker_keep_alive = std::chrono::seconds(60);
        std::chrono::milliseconds blocking_keep_alive = std::chrono::seconds(10);
    };

    TaskRuntime();
    explicit TaskRuntime(Options options);
    // Drops the tasks that have not started (their handles report
    // cancellation) and waits for the running ones to end.
    ~TaskRuntime();
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    // Runs `task` on a worker thread. A task that throws is reported on
    // standard error; nobody waits for it.
    base::Status spawn(Task task);

    // Runs `f` on a worker thread; the handle gives its value.
    template <class F>
    auto spawn_task(F f) -> Join<std::invoke_result_t<F&>> {
        return start(*workers_, std::move(f));
    }

    // Runs `f` on the blocking pool; the handle gives its value.
    template <class F>
    auto spawn_blocking(F f) -> Join<std::invoke_result_t<F&>> {
        return start(*blocking_, std::move(f));
    }

    // How many threads each pool has now (for tests and diagnostics).
    std::size_t worker_threads() const;
    std::size_t blocking_threads() const;

    // Stops taking tasks, drops the queued ones and waits for the running
    // ones. The destructor does this too.
    void shutdown();

private:
    template <class F>
    auto start(detail::Pool& pool, F f) -> Join<std::invoke_result_t<F&>> {
        using R = std::invoke_result_t<F&>;
        auto state = std::make_shared<detail::JoinState<R>>();
        Task task(Runner<F, R>{std::move(f), state});
        base::Status started = submit(pool, task);
        if (!started) {
            state->set(base::fail("the task could not start: " + started.error()));
        }
        return Join<R>(state);
    }

    // Carries a task's value to its handle; dropped without running, it
    // reports the task as cancelled. What the task owns is released before
    // the handle learns the outcome.
    template <class F, class R>
    struct Runner {
        std::optional<F> f;
        std::shared_ptr<detail::JoinState<R>> state;

        Runner(F fn, std::shared_ptr<detail::JoinState<R>> st)
            : f(std::move(fn)), state(std::move(st)) {}
        Runner(Runner&&) noexcept = default;
        Runner& operator=(Runner&&) = delete;
        ~Runner() {
            if (state) {
                f.reset();
                state->set(base::fail("the task was cancelled"));
            }
        }

        void operator()() {
            auto st = std::move(state);
            std::optional<base::Result<R>> outcome;
            try {
                if constexpr (std::is_void_v<R>) {
                    (*f)();
                    outcome.emplace(base::Status{});
                } else {
                    outcome.emplace((*f)());
                }
            } catch (...) {
                outcome.emplace(base::fail("the task failed: " +
                                           detail::describe_exception(std::current_exception())));
            }
            f.reset();
            st->set(std::move(*outcome));
        }
    };

    // On failure `task` is handed back, so its handle learns why.
    base::Status submit(detail::Pool& pool, Task& task);

    std::unique_ptr<detail::Pool> workers_;
    std::unique_ptr<detail::Pool> blocking_;
};

} // namespace kiv::platform
