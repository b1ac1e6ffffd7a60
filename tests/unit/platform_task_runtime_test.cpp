/*
 * Exercises TaskRuntime, which runs task bodies on worker threads and blocking steps on a separate
 * pool that grows on demand. Results, thrown exceptions and cancellation come back through the
 * Join handles, while plain spawn gives no handle, so those tests poll an atomic instead. The
 * starvation and shutdown tests hold steps at a Gate, look at what else can still run, and then
 * open the gate so that the held steps can end.
 */
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/task_runtime.h"
#include "support/wait.h"

namespace kiv::platform {
namespace {

// A gate tasks wait at until the test opens it.
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        // Notifies after the lock is released, so a woken waiter does not run straight into a
        // mutex that is still held.
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        // The predicate lets a task that arrives after open() pass at once, and it absorbs
        // spurious wakeups. The flag is not reset, so an opened gate stays open.
        cv_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

std::string thread_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(TaskRuntime, HandlesGiveValuesFailuresAndThreadNames) {
    TaskRuntime runtime;
    auto value = runtime.spawn_task([] { return 42; }).wait();
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, 42);

    auto worker_name = runtime.spawn_task([] { return thread_name(); }).wait();
    auto blocking_name = runtime.spawn_blocking([] { return thread_name(); }).wait();
    EXPECT_EQ(*worker_name, "kiv-task");
    EXPECT_EQ(*blocking_name, "kiv-blocking");

    auto failed = runtime.spawn_blocking([]() -> int { throw std::runtime_error("boom"); }).wait();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "the task failed: boom");

    // A body that returns nothing still reports success or failure, as a Status without a value.
    base::Status done = runtime.spawn_blocking([] {}).wait();
    EXPECT_TRUE(done);
}

TEST(TaskRuntime, BlockingPoolGrowsSoLongStepsNeverStarveShortOnes) {
    TaskRuntime runtime;
    Gate gate;
    std::vector<Join<void>> long_steps;
    // More long steps than this machine has cores: each still gets a thread.
    for (int i = 0; i < 24; ++i) {
        long_steps.push_back(runtime.spawn_blocking([&] { gate.wait(); }));
    }
    auto short_step = runtime.spawn_blocking([] { return 7; });
    // The time limit turns a starved pool into a test failure instead of a hang. The answer has
    // two layers: the optional is empty on timeout, and inside it is the task's own result, hence
    // the double dereference below.
    auto answer = short_step.wait_for(std::chrono::seconds(20));
    ASSERT_TRUE(answer.has_value()) << "a short step waited behind long ones";
    EXPECT_EQ(**answer, 7);
    // The 24 steps held at the gate plus the short one need 25 threads at the same time.
    EXPECT_GE(runtime.blocking_threads(), 25u);

    gate.open();
    for (auto& step : long_steps) {
        EXPECT_TRUE(step.wait());
    }
}

TEST(TaskRuntime, WorkersWaitingOnTheBlockingPoolDoNotStarveOtherTasks) {
    TaskRuntime runtime;
    Gate gate;
    std::vector<Join<void>> waiting;
    // Async bodies that each wait for a blocking step, as commands do.
    for (int i = 0; i < 24; ++i) {
        // Each body blocks its worker until a nested blocking step ends, so 24 of them would use
        // up a fixed set of workers.
        waiting.push_back(runtime.spawn_task([&] {
            auto step = runtime.spawn_blocking([&] { gate.wait(); });
            (void)step.wait();
        }));
    }
    std::atomic<bool> ran{false};
    // spawn returns no handle to wait on, so the flag shows that the task ran while the others
    // were still held.
    ASSERT_TRUE(runtime.spawn([&] { ran = true; }));
    EXPECT_TRUE(test::wait_until([&] { return ran.load(); }));
    gate.open();
    for (auto& w : waiting) {
        EXPECT_TRUE(w.wait());
    }
}

TEST(TaskRuntime, StoppingCancelsQueuedTasksAndReleasesWhatTheyHeld) {
    TaskRuntime::Options options;
    // With a single blocking thread, one held step is enough to force the next one into the queue.
    options.max_blocking = 1;
    auto runtime = std::make_unique<TaskRuntime>(options);
    Gate gate;
    std::atomic<bool> started{false};
    auto running = runtime->spawn_blocking([&] {
        started = true;
        gate.wait();
        return 1;
    });
    // Without this wait the second step could be submitted before the first has taken the only
    // thread.
    ASSERT_TRUE(test::wait_until([&] { return started.load(); }));
    // The pool is full: this one queues, holding a resource.
    auto resource = std::make_shared<int>(5);
    // The shared pointer is moved into the queued lambda, which then holds the only strong
    // reference. The weak pointer therefore expires only when the runtime destroys the task
    // itself.
    std::weak_ptr<int> watch = resource;
    auto queued = runtime->spawn_blocking([held = std::move(resource)] { return *held; });

    // shutdown runs on its own thread because the running step is still held at the gate, which
    // this thread opens later. The queued step must be cancelled before that, and its capture must
    // be gone by the time its waiter returns.
    std::thread stopper([&] { runtime->shutdown(); });
    auto cancelled = queued.wait();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "the task was cancelled");
    EXPECT_TRUE(watch.expired());
    gate.open();
    stopper.join();
    // A step that had already started is not cancelled: it finishes and delivers its value.
    EXPECT_EQ(*running.wait(), 1);
    auto late = runtime->spawn_blocking([] { return 0; }).wait();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "the task could not start: the task runtime has stopped");
}

TEST(TaskRuntime, MoveOnlyTasksRunOnce) {
    TaskRuntime runtime;
    auto owned = std::make_unique<int>(3);
    std::atomic<int> runs{0};
    // The unique_ptr capture makes the lambda move-only, so this compiles only if spawn takes
    // callables without copying them.
    ASSERT_TRUE(runtime.spawn([owned = std::move(owned), &runs] { runs += *owned; }));
    EXPECT_TRUE(test::wait_until([&] { return runs.load() == 3; }));
}

TEST(TaskRuntime, ATaskThatThrowsLeavesTheWorkerUsable) {
    TaskRuntime runtime;
    ASSERT_TRUE(runtime.spawn([] { throw std::runtime_error("a failing task"); }));
    auto after = runtime.spawn_task([] { return 1; }).wait();
    EXPECT_TRUE(after);
}

} // namespace
} // namespace kiv::platform
