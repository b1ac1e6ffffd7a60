#pragma once

// A handle on one process rather than on its pid. A pid names whichever
// process has it now: once its process has ended and been reaped, the
// system may give it to another one, so a check that passed on the pid may
// not hold for the process a later kill() reaches. Signals sent through a
// handle reach the process it was taken on while that one runs, and no
// process at all once it has ended.

#include <optional>
#include <sys/types.h>

#include "base/result.h"
#include "platform/posix/unique_fd.h"

namespace kiv::platform::posix {

class ProcessHandle {
public:
    // A handle on the process that has `pid` now; none when no process
    // has it. The error says why no handle could be taken (a kernel older
    // than 5.3 has no pidfd_open): such a pid cannot be signalled safely,
    // and must not be.
    static base::Result<std::optional<ProcessHandle>> open(pid_t pid);

    pid_t pid() const { return pid_; }

    // The system's error when the process has ended ("No such process").
    base::Status signal(int signal) const;

private:
    ProcessHandle(pid_t pid, UniqueFd fd) : pid_(pid), fd_(std::move(fd)) {}

    pid_t pid_;
    UniqueFd fd_;
};

} // namespace kiv::platform::posix
