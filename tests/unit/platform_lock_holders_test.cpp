/*
 * Checks how the text of a Linux fdinfo file is read: the answer is true when one of its lock
 * lines shows a held FLOCK WRITE lock.
 */
#include <gtest/gtest.h>

#include "platform/posix/lock_holders.h"

namespace kiv::platform {
namespace {

TEST(LockHolders, OnlyAnExclusiveFlockInTheFdinfoCounts) {
    // Precedes each case, so the search must get past unrelated fields.
    const std::string head = "pos:\t0\nflags:\t0100002\nmnt_id:\t47\nino:\t258\n";
    // The false rows include a shared READ lock, POSIX and OFDLCK locks, a waiter marked by the
    // arrow, and a line that does not begin with "lock:".
    const struct {
        const char* locks;
        bool exclusive;
    } cases[] = {
        {"lock:\t1: FLOCK  ADVISORY  WRITE 4321 00:29:258 0 EOF\n", true},
        // the pid and device on the line are not this process's nor stat's
        {"lock:\t1: FLOCK  ADVISORY  WRITE 0 fe:01:9 0 EOF", true},
        {"lock:\t1: POSIX  ADVISORY  WRITE 4321 00:29:258 0 EOF\n"
         "lock:\t2: FLOCK  ADVISORY  WRITE 4321 00:29:258 0 EOF\n",
         true},
        {"lock:\t1: FLOCK  ADVISORY  READ  4321 00:29:258 0 EOF\n", false},
        {"lock:\t1: POSIX  ADVISORY  WRITE 4321 00:29:258 0 EOF\n", false},
        {"lock:\t1: OFDLCK ADVISORY  WRITE -1 00:29:258 0 EOF\n", false},
        {"lock:\t1: -> FLOCK  ADVISORY  WRITE 4321 00:29:258 0 EOF\n", false},
        {"lock:\n", false},
        {"x lock:\t1: FLOCK  ADVISORY  WRITE 4321 00:29:258 0 EOF\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locks);
        EXPECT_EQ(posix::fdinfo_shows_exclusive_flock(head + c.locks), c.exclusive);
    }
    EXPECT_FALSE(posix::fdinfo_shows_exclusive_flock(""));
}

} // namespace
} // namespace kiv::platform
