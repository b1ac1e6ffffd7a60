#pragma once

// Who holds an flock. The lock file of another program names a pid, but
// only the kernel knows which process really holds the lock. /proc/locks
// cannot tell: on btrfs it gives a device number that differs from the one
// stat() gives for the same file, and it keeps naming the process that
// took the lock after that one has ended while a process it started still
// has the locked descriptor. A process's own open files can: a descriptor
// in /proc/<pid>/fd that is the lock file, whose fdinfo lists the lock.

#include <string_view>
#include <sys/types.h>

#include "base/result.h"

namespace kiv::platform::posix {

// Whether process `pid` holds an exclusive flock on the file open at `fd`:
// one of its descriptors is that file (the same device and inode as fstat
// gives) and its fdinfo lists an exclusive flock. A process that has ended
// holds nothing. The error says why its descriptors could not be read.
base::Result<bool> holds_exclusive_flock(pid_t pid, int fd);

// Whether the text of a /proc/<pid>/fdinfo/<n> file lists an exclusive
// flock on that descriptor's file (shared locks, waiters and other kinds
// of lock are left out).
bool fdinfo_shows_exclusive_flock(std::string_view fdinfo);

} // namespace kiv::platform::posix
