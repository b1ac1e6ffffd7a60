#pragma once

// Who holds an flock. The lock file of another program names a pid, but
// only the kernel knows which process really holds the lock: /proc/locks
// lists every lock with its holder's pid and its file's device and inode.

#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/result.h"

namespace kiv::platform::posix {

// The pids the list shows holding an exclusive flock on the file with this
// device and inode (waiters, shared locks and other kinds of lock are left
// out). `proc_locks` is the text of /proc/locks.
std::vector<pid_t> exclusive_flock_holders(std::string_view proc_locks, dev_t device, ino_t inode);

// The same for the file open at `fd`, from this system's /proc/locks. The
// error says why the list could not be read.
base::Result<std::vector<pid_t>> exclusive_flock_holders(int fd);

} // namespace kiv::platform::posix
