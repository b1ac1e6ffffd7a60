#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include "platform/posix/lock_holders.h"

namespace kiv::platform {
namespace {

TEST(LockHolders, OnlyExclusiveFlocksOnThatFileCount) {
    const dev_t dev = makedev(0xfe, 0x01);
    const std::string list = "1: FLOCK  ADVISORY  WRITE 4321 fe:01:5678 0 EOF\n"
                             "1: -> FLOCK  ADVISORY  WRITE 4400 fe:01:5678 0 EOF\n"
                             "2: FLOCK  ADVISORY  READ  4401 fe:01:5678 0 EOF\n"
                             "3: POSIX  ADVISORY  WRITE 4402 fe:01:5678 0 EOF\n"
                             "4: OFDLCK ADVISORY  WRITE -1 fe:01:5678 0 EOF\n"
                             "5: FLOCK  ADVISORY  WRITE 4403 fe:02:5678 0 EOF\n"
                             "6: FLOCK  ADVISORY  WRITE 4404 fe:01:56789 0 EOF\n"
                             "7: FLOCK  ADVISORY  WRITE 4405 103:01:5678 0 EOF\n"
                             "8: FLOCK  ADVISORY  WRITE x fe:01:5678 0 EOF\n"
                             "9: FLOCK  ADVISORY  WRITE 4406 fe01:5678 0 EOF\n"
                             "garbage\n\n"
                             "10: FLOCK  ADVISORY  WRITE 4407 fe:01:5678 0 EOF";
    EXPECT_EQ(posix::exclusive_flock_holders(list, dev, 5678), (std::vector<pid_t>{4321, 4407}));
    EXPECT_EQ(posix::exclusive_flock_holders(list, makedev(0x103, 1), 5678),
              (std::vector<pid_t>{4405}));
    EXPECT_TRUE(posix::exclusive_flock_holders("", dev, 5678).empty());
}

} // namespace
} // namespace kiv::platform
