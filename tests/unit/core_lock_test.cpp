/*
 * Checks the rule that a thread holds at most one part lock at a time and none while emitting. A
 * breach aborts with the names of the locks, so those cases run as death tests.
 */
#include <gtest/gtest.h>
#include <thread>

#include "core/lock.h"

using namespace kiv::core;

TEST(CoreLockDeathTest, NestedPartLockAborts) {
    // This style runs the test afresh in a child process instead of continuing from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Locked<int> a("settings", 1);
    Locked<int> b("power", 2);
    EXPECT_DEATH(
        {
            auto ga = a.lock();
            auto gb = b.lock();
        },
        "taking the power lock while holding the settings lock");
}

TEST(CoreLockDeathTest, EmitWhileHoldingAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Locked<int> a("supervisor", 1);
    EXPECT_DEATH(
        {
            auto g = a.lock();
            lock_check::assert_none_held("emit_snapshot");
        },
        "emit_snapshot while holding the supervisor lock");
}

TEST(CoreLock, OneAfterTheOtherIsFineAndCountsPerThread) {
    Locked<int> a("settings", 1);
    Locked<int> b("power", 2);
    {
        auto g = a.lock();
        *g = 5;
        // Without this early unlock the next lock would abort.
        g.unlock();
        auto h = b.lock();
        EXPECT_EQ(lock_check::held_by_this_thread(), 1);
    }
    EXPECT_EQ(lock_check::held_by_this_thread(), 0);
    // Another thread's lock does not count against this one.
    auto g = a.lock();
    // The main thread still holds a here, yet b can be taken.
    std::thread([&] {
        auto h = b.lock();
        EXPECT_EQ(*h, 2);
    }).join();
    EXPECT_EQ(*g, 5);
}
