#pragma once

// Signals delivered to a thread through a pipe of the process's own: the
// handler only raises a per-signal flag and writes one byte, which is all a
// handler may safely do; the thread waits on the pipe and reads the flags.

#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"
#include "platform/posix/unique_fd.h"

namespace kiv::platform::posix {

class SignalPipe {
public:
    // Installs a handler for each of `signals`, in their order. When the
    // pipe cannot be made or a handler cannot be installed, the handlers
    // installed so far are put back as they were and the error says why.
    // One pipe per process: a second install while one lives fails.
    static base::Result<std::unique_ptr<SignalPipe>> install(const std::vector<int>& signals);

    // The handlers stay installed (a signal after this is absorbed, so a
    // late SIGTERM cannot cut a quit short); only the pipe goes.
    ~SignalPipe();
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

    // Reads whatever is in the pipe without waiting.
    void drain();
    // The lowest signal number (0 to 127) whose flag is set, clearing that
    // flag; none when no flag is set.
    std::optional<int> take_pending();
    // Waits for a byte on the pipe; an interrupted wait is retried. The
    // error is the system's reason for a failed wait or read.
    base::Status wait();

private:
    SignalPipe(UniqueFd read_end, UniqueFd write_end);

    UniqueFd read_end_;
    UniqueFd write_end_;
};

// Puts the default action back for each of `signals`. For when nobody will
// read the pipe any more: a signal that only wrote to it would be lost, and
// the process could no longer be stopped with it.
void restore_default_dispositions(const std::vector<int>& signals);

} // namespace kiv::platform::posix
