#include "platform/posix/process_handle.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <sys/syscall.h>

#include "platform/posix/files.h"

namespace kiv::platform::posix {

// Debian 12's <sys/pidfd.h> declares its wrappers without C linkage, so a
// C++ program cannot link against them: the system calls are made directly.

base::Result<std::optional<ProcessHandle>> ProcessHandle::open(pid_t pid) {
    if (pid <= 0) {
        return std::optional<ProcessHandle>();
    }
    // Always close-on-exec.
    UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
    if (!fd) {
        if (errno == ESRCH) {
            return std::optional<ProcessHandle>();
        }
        return base::fail("the process could not be pinned to signal it safely: " +
                          os_error(errno));
    }
    return std::optional<ProcessHandle>(ProcessHandle(pid, std::move(fd)));
}

base::Status ProcessHandle::signal(int signal) const {
    if (::syscall(SYS_pidfd_send_signal, fd_.get(), signal, static_cast<siginfo_t*>(nullptr), 0U) !=
        0) {
        return base::fail(os_error(errno));
    }
    return {};
}

} // namespace kiv::platform::posix
