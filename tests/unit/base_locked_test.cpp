/*
 * Checks the lock order of Locked<T>: a thread may take a lock only when its rank is higher than
 * that of the lock it holds. Breaking the order ends the process, so those cases run as death
 * tests matched on the message. The remaining checks read the per-thread count of held locks.
 */
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "base/locked.h"

using namespace kiv::base;

namespace {

// The table declares one rank today; a nesting would add one above it.
constexpr LockRank state = LockRank::state;
constexpr LockRank above = static_cast<LockRank>(static_cast<int>(LockRank::state) + 1);

struct Nesting {
    const char* name;
    LockRank outer;
    LockRank inner;
    bool allowed;
};

} // namespace

TEST(BaseLockedDeathTest, NestingFollowsTheDeclaredOrder) {
    // This style runs the child by starting the test binary afresh instead of only forking, which
    // keeps death tests dependable when threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Nesting cases[] = {
        {.name = "a higher rank under a lower one",
         .outer = state,
         .inner = above,
         .allowed = true},
        {.name = "one rank twice", .outer = state, .inner = state, .allowed = false},
        {.name = "a lower rank under a higher one",
         .outer = above,
         .inner = state,
         .allowed = false},
    };
    for (const Nesting& c : cases) {
        Locked<int> outer(c.outer, "settings", 1);
        Locked<int> inner(c.inner, "chat sessions", 2);
        if (c.allowed) {
            auto a = outer.lock();
            auto b = inner.lock();
            EXPECT_EQ(lock_check::held_by_this_thread(), 2) << c.name;
            EXPECT_EQ(*a + *b, 3) << c.name;
        } else {
            // The statement runs in a child process, so the parent takes neither lock and its
            // count is still 0 below.
            EXPECT_DEATH(
                {
                    auto a = outer.lock();
                    auto b = inner.lock();
                },
                "taking the chat sessions lock while holding the settings lock")
                << c.name;
        }
        EXPECT_EQ(lock_check::held_by_this_thread(), 0) << c.name;
    }
}

// Once the outer lock is released, the higher rank is still held, so taking a lock of the first
// rank must fail. The check has to follow the locks that remain, not the order in which they were
// first taken.
TEST(BaseLockedDeathTest, OrderHoldsAfterAnOuterLockIsLetGoFirst) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Locked<int> outer(state, "settings", 1);
    Locked<int> inner(above, "chat sessions", 2);
    Locked<int> other(state, "power", 3);
    EXPECT_DEATH(
        {
            auto a = outer.lock();
            auto b = inner.lock();
            a.unlock();
            auto c = other.lock();
        },
        "taking the power lock while holding the chat sessions lock");
}

TEST(BaseLockedDeathTest, EmitWhileHoldingAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Locked<int> a(state, "supervisor", 1);
    EXPECT_DEATH(
        {
            auto g = a.lock();
            lock_check::assert_none_held("emit_snapshot");
        },
        "emit_snapshot while holding the supervisor lock");
}

TEST(BaseLocked, OneAfterTheOtherIsFineAndCountsPerThread) {
    Locked<int> a(state, "settings", 1);
    Locked<int> b(state, "power", 2);
    {
        auto g = a.lock();
        *g = 5;
        // Both locks share one rank, so the first has to be released before the second is taken.
        g.unlock();
        auto h = b.lock();
        EXPECT_EQ(lock_check::held_by_this_thread(), 1);
    }
    EXPECT_EQ(lock_check::held_by_this_thread(), 0);
    // Another thread's lock does not count against this one.
    auto g = a.lock();
    // Here the main thread still holds a lock of the same rank; a count shared between threads
    // would abort inside this one.
    std::thread([&] {
        auto h = b.lock();
        EXPECT_EQ(*h, 2);
    }).join();
    EXPECT_EQ(*g, 5);
    g.unlock();
    EXPECT_EQ(a.copy(), 5);
}
