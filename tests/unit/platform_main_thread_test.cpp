/*
 * Checks an app's life from build to exit and the rules of its main thread: setup first, tasks in
 * the order posted, calls that wait for a result, and exit requests that a handler may refuse.
 * Some tests call run on their own thread, which then is the main thread; others start a headless
 * app and talk to it from outside, using settle or wait_exit to know when it is done. Two tests
 * drive a bare MainQueue to see what happens to tasks left in it when it closes.
 */
#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <thread>

#include "platform/main_queue.h"
#include "platform_fixture.h"
#include "support/wait.h"

namespace kiv::platform {
namespace {

using namespace test_support;
using headless::HeadlessBackend;

TEST(AppLifecycle, SetupRunsOnceOnTheMainThreadBeforeAnythingPostedEarlier) {
    auto builder = test_builder();
    std::vector<std::string> order; // touched on the main thread only
    std::thread::id setup_thread;
    int setups = 0;
    builder.setup([&](ui::App& app) {
        setup_thread = std::this_thread::get_id();
        ++setups;
        order.push_back("setup");
        EXPECT_TRUE(app.on_main_thread());
        return base::Status{};
    });
    auto app = builder.build(std::make_unique<HeadlessBackend>());
    ASSERT_TRUE(app);
    ui::App& a = **app;
    // Posted from another thread before the loop runs.
    std::thread([&] {
        EXPECT_TRUE(a.post([&] { order.push_back("early"); }));
        // Queued behind "early", so that task runs before the loop is told to end.
        EXPECT_TRUE(a.post([&] { (void)a.exit(0); }));
    }).join();
    // The posting thread has been joined, so both tasks are already waiting when the loop starts,
    // and setup must still come before them.
    EXPECT_EQ(a.run(), 0);
    EXPECT_EQ(setups, 1);
    // run was called here, which makes the test's own thread the main thread.
    EXPECT_EQ(setup_thread, std::this_thread::get_id());
    EXPECT_EQ(order, (std::vector<std::string>{"setup", "early"}));
    EXPECT_EQ(a.run(), 70) << "the loop runs once";
}

TEST(AppLifecycle, ASetupFailureEndsTheRunWithAFailureStatus) {
    auto builder = test_builder();
    builder.setup([](ui::App&) { return base::Status(base::fail("no home folder")); });
    // The headless starter turns a failed setup into an error with a prefix, so no app comes back.
    auto app = headless::HeadlessApp::start(std::move(builder));
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error(), "the setup failed: no home folder");

    auto direct = test_builder();
    direct.setup([](ui::App&) { return base::Status(base::fail("no home folder")); });
    auto built = direct.build(std::make_unique<HeadlessBackend>());
    ASSERT_TRUE(built);
    // Building succeeds because setup runs inside run, which reports the failure as status 1.
    EXPECT_EQ((*built)->run(), 1);
}

TEST(AppLifecycle, AFailingMenuBuilderFailsTheBuild) {
    auto builder = test_builder();
    // Unlike setup, the menu is built during build, so its error surfaces there unchanged and
    // there is no app to run.
    builder.app_menu([](ui::App&) -> base::Result<ui::Menu> { return base::fail("no menu"); });
    auto app = builder.build(std::make_unique<HeadlessBackend>());
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error(), "no menu");
}

TEST(MainThread, PostedTasksRunInOrderOnTheMainThread) {
    auto run = start(test_builder(), stay_in_tray());
    ASSERT_TRUE(run);
    ui::App& app = run->app();
    constexpr int producers = 4;
    constexpr int per_producer = 2000;
    std::vector<std::pair<int, int>> seen; // main thread only
    std::atomic<int> off_main{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < per_producer; ++i) {
                ASSERT_TRUE(app.post([&, p, i] {
                    if (!app.on_main_thread()) {
                        ++off_main;
                    }
                    // Needs no lock as long as each task runs on one thread, which off_main
                    // checks.
                    seen.emplace_back(p, i);
                }));
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    ASSERT_TRUE(run->backend().settle());
    // The vector is copied on the main thread, so this thread never reads it directly.
    auto copy =
        app.call_on_main([&]() -> base::Result<std::vector<std::pair<int, int>>> { return seen; });
    ASSERT_TRUE(copy);
    ASSERT_EQ(copy->size(), static_cast<std::size_t>(producers * per_producer));
    // The number expected next from each producer, starting at 0 through operator[]. Producers may
    // interleave freely: after (2, 0) an entry (0, 5) is fine, but the next one from producer 2
    // must be (2, 1).
    std::map<int, int> next;
    for (auto [p, i] : *copy) {
        EXPECT_EQ(i, next[p]) << "producer " << p << " out of order";
        next[p] = i + 1;
    }
    EXPECT_EQ(off_main.load(), 0);

    // One thread mixing posts and calls sees them run in its own order.
    std::vector<int> mixed;
    for (int i = 0; i < 50; ++i) {
        if (i % 2 == 0) {
            ASSERT_TRUE(app.post([&mixed, i] { mixed.push_back(i); }));
        } else {
            // Blocks until the value is pushed. The post just before it must have run by then, or
            // the order would break.
            ASSERT_TRUE(app.call_on_main([&mixed, i]() -> base::Status {
                mixed.push_back(i);
                return {};
            }));
        }
    }
    // Checks on the main thread, queued behind the pushes, so the vector is complete and not being
    // written.
    ASSERT_TRUE(app.call_on_main([&]() -> base::Status {
        for (int i = 0; i < 50; ++i) {
            EXPECT_EQ(mixed[i], i);
        }
        return {};
    }));
}

TEST(MainThread, CallsWaitForTheMainThreadAndFailOnceTheLoopHasEnded) {
    auto run = start(test_builder(), stay_in_tray());
    ASSERT_TRUE(run);
    ui::App& app = run->app();
    auto where = app.call_on_main([&]() -> base::Result<bool> { return app.on_main_thread(); });
    ASSERT_TRUE(where);
    EXPECT_TRUE(*where);
    // An error returned by the callable reaches the caller unchanged.
    auto failed = app.call_on_main([]() -> base::Result<int> { return base::fail("no"); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "no");

    ASSERT_TRUE(app.exit(0));
    // Waits until the loop has really ended; before that a call could still be served.
    ASSERT_EQ(run->wait_exit(), 0);
    // Must fail with an error, since waiting for a loop that will not run again would hang.
    auto late = app.call_on_main([]() -> base::Result<int> { return 1; });
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "the event loop has ended");
    auto posted = app.post([] {});
    ASSERT_FALSE(posted);
    EXPECT_EQ(posted.error(), "the event loop has ended");
}

TEST(MainThread, ClosingTheQueueReleasesTasksThatNeverRan) {
    int wakes = 0;
    // The callback is how the queue asks its owner to come and run tasks; here it just counts.
    ui::MainQueue queue([&] { ++wakes; });
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    bool ran = false;
    // The task becomes the sole owner of the value, so watch expires exactly when the task is
    // destroyed.
    ASSERT_TRUE(queue.post([held = std::move(held), &ran] { ran = true; }));
    ASSERT_TRUE(queue.post([] {}));
    EXPECT_EQ(wakes, 1) << "one wake for tasks posted before a run";
    // Closing destroys the waiting tasks without calling them and refuses later posts.
    queue.close();
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(ran);
    EXPECT_FALSE(queue.post([] {}));
}

TEST(MainThread, TasksQueuedBehindTheOneThatClosesTheQueueDoNotRun) {
    ui::MainQueue queue([] {});
    std::vector<std::string> ran;
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    ASSERT_TRUE(queue.post([&] { ran.push_back("before"); }));
    // Closes the queue from inside a task that run_pending is executing, as an exit requested on
    // the main thread would.
    ASSERT_TRUE(queue.post([&] {
        ran.push_back("exit");
        queue.close();
    }));
    ASSERT_TRUE(queue.post([&ran, held = std::move(held)] { ran.push_back("after"); }));
    // The closing task finishes, and the one behind it is dropped even though it was posted while
    // the queue was open.
    queue.run_pending();
    EXPECT_EQ(ran, (std::vector<std::string>{"before", "exit"}));
    EXPECT_TRUE(watch.expired()) << "what a dropped task holds is let go";
}

// The exit-request rules: a request without a code is refused when the
// handler prevents it; one with a code passes unless prevented; the restart
// code always passes.
TEST(RunEvents, ExitRequestRules) {
    struct Row {
        std::optional<int> code;
        bool prevent;
        std::optional<int> ends_with; // none: the app keeps running
    };
    const Row rows[] = {
        {.code = std::nullopt, .prevent = true, .ends_with = std::nullopt},
        {.code = std::nullopt, .prevent = false, .ends_with = 0},
        {.code = 0, .prevent = false, .ends_with = 0},
        {.code = 0, .prevent = true, .ends_with = std::nullopt},
        {.code = 3, .prevent = false, .ends_with = 3},
        {.code = ui::restart_exit_code, .prevent = true, .ends_with = ui::restart_exit_code},
        {.code = ui::restart_exit_code, .prevent = false, .ends_with = ui::restart_exit_code},
    };
    // Seven rows with two ways of asking, less the two rows without a code that the app cannot ask
    // for, give twelve runs, each with a fresh app.
    for (const Row& row : rows) {
        for (bool from_app : {false, true}) {
            if (from_app && !row.code) {
                continue; // the app always asks with a code
            }
            SCOPED_TRACE(std::string("code ") + (row.code ? std::to_string(*row.code) : "none") +
                         (row.prevent ? ", prevented" : "") + (from_app ? ", app.exit" : ""));
            auto requests = std::make_shared<Journal>();
            auto exits = std::make_shared<Journal>();
            // The capture copies the row and the shared journals, so the handler does not depend
            // on this loop's variables.
            auto run = start(test_builder(), [=](ui::App&, ui::RunEvent& event) {
                if (event.kind() == ui::RunEvent::Kind::exit_requested) {
                    requests->add(event.exit_code() ? std::to_string(*event.exit_code()) : "none");
                    if (row.prevent) {
                        event.prevent_exit();
                    }
                } else if (event.kind() == ui::RunEvent::Kind::exit) {
                    exits->add(std::to_string(*event.exit_code()));
                }
            });
            ASSERT_TRUE(run);
            if (from_app) {
                ASSERT_TRUE(run->app().exit(*row.code));
            } else {
                ASSERT_TRUE(run->backend().request_exit(row.code));
            }
            if (row.ends_with) {
                EXPECT_EQ(run->wait_exit(), row.ends_with);
                EXPECT_EQ(exits->lines(), std::vector<std::string>{std::to_string(*row.ends_with)});
            } else {
                // There is no exit to wait for, so settling gives a wrong one the chance to show
                // before the checks.
                ASSERT_TRUE(run->backend().settle());
                EXPECT_TRUE(run->running());
                EXPECT_EQ(exits->size(), 0u);
            }
            // The handler is asked once in each case, even for the restart code, where its refusal
            // has no effect.
            EXPECT_EQ(requests->size(), 1u);
        }
    }
}

TEST(RunEvents, ClosingTheLastWindowAsksToExitWithoutACode) {
    auto requests = std::make_shared<Journal>();
    auto run = start(test_builder(), [=](ui::App&, ui::RunEvent& event) {
        if (event.kind() == ui::RunEvent::Kind::exit_requested) {
            requests->add(event.exit_code() ? "code" : "none");
            event.prevent_exit();
        }
    });
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->app().create_window(window_options("chat-1")));
    ASSERT_TRUE(run->backend().request_close("chat-1"));
    // The exit request follows the close at some later moment, so it is waited for before
    // settling.
    ASSERT_TRUE(test::wait_until([&] { return requests->size() == 1; }));
    ASSERT_TRUE(run->backend().settle());
    EXPECT_EQ(requests->lines(), std::vector<std::string>{"none"});
    EXPECT_TRUE(run->running());
}

TEST(RunEvents, ReopenTellsWhetherAWindowIsVisible) {
    auto seen = std::make_shared<Journal>();
    auto run = start(test_builder(), [=](ui::App& app, ui::RunEvent& event) {
        if (event.kind() == ui::RunEvent::Kind::reopen) {
            EXPECT_TRUE(app.on_main_thread());
            seen->add(event.has_visible_windows() ? "visible" : "none visible");
        }
        // Exits with a code stay possible; only requests without one are refused.
        if (event.kind() == ui::RunEvent::Kind::exit_requested && !event.exit_code()) {
            event.prevent_exit();
        }
    });
    ASSERT_TRUE(run);
    // This window does not count as visible: hiding settings alone is enough to turn the second
    // answer into "none visible".
    auto panel = run->app().create_window(window_options("panel", false, false));
    auto settings = run->app().create_window(window_options("settings"));
    ASSERT_TRUE(panel && settings);
    ASSERT_TRUE(run->backend().reopen());
    ASSERT_TRUE(settings->hide());
    ASSERT_TRUE(run->backend().reopen());
    ASSERT_TRUE(run->backend().settle());
    EXPECT_EQ(seen->lines(), (std::vector<std::string>{"visible", "none visible"}));
}

TEST(RunEvents, TheExitEventComesOnceAndTakesTheWindowsAway) {
    // Atomic because the main thread increments it and the test thread reads it.
    auto exits = std::make_shared<std::atomic<int>>(0);
    auto run = start(test_builder(), [=](ui::App& app, ui::RunEvent& event) {
        if (event.kind() == ui::RunEvent::Kind::exit) {
            ++*exits;
            // Work done at exit may still use the main thread's own calls.
            EXPECT_TRUE(app.on_main_thread());
            // The window still exists while the exit event is handled and is gone once wait_exit
            // has returned.
            EXPECT_EQ(app.windows().size(), 1u);
        }
    });
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->app().create_window(window_options("settings")));
    ASSERT_TRUE(run->app().exit(0));
    (void)run->app().exit(0); // a second request finds the app ending
    EXPECT_EQ(run->wait_exit(), 0);
    EXPECT_EQ(exits->load(), 1);
    EXPECT_TRUE(run->app().windows().empty());
    EXPECT_TRUE(run->backend().windows().empty());
}

} // namespace
} // namespace kiv::platform
