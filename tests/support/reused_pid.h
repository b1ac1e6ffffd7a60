#pragma once

// A pid given out again: the tests start a process with the very pid an
// ended one had, to show that nothing meant for the first reaches it.

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <linux/sched.h>
#include <string>
#include <sys/syscall.h>
#include <sys/types.h>

#include "base/result.h"
#include "platform/posix/files.h"

namespace kiv::test {

// Starts "/usr/bin/sleep 600" as a child of this process with exactly
// `pid`, which must be free (an ended process's, reaped). Choosing a pid
// takes Linux 5.5 and the right to restore processes (root, or
// CAP_CHECKPOINT_RESTORE); the error says why it could not be done. The
// caller kills and reaps the child.
inline base::Result<pid_t> start_sleeper_with_pid(pid_t pid) {
    // Everything the child needs is ready before the clone: between the
    // clone and the exec it only makes system calls.
    char program[] = "/usr/bin/sleep";
    char seconds[] = "600";
    char* argv[] = {program, seconds, nullptr};
    char* envp[] = {nullptr};
    pid_t wanted = pid;
    clone_args args{};
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<std::uintptr_t>(&wanted);
    args.set_tid_size = 1;
    const long made = ::syscall(SYS_clone3, &args, sizeof args);
    if (made == 0) {
        ::execve(program, argv, envp);
        ::_exit(127);
    }
    if (made < 0) {
        return base::fail("a process could not be given pid " + std::to_string(pid) + ": " +
                          platform::posix::os_error(errno));
    }
    return static_cast<pid_t>(made);
}

} // namespace kiv::test
