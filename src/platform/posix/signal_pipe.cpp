/*
 * Turns signals into something ordinary code can wait for. The handler sets a flag for the signal
 * and writes a byte to a pipe; wait sleeps on the other end, and take_pending tells which signals
 * came. Flags and write end are globals, since a handler gets no object, so only one pipe can be
 * installed at a time. Drain before taking the flags, not after: a signal arriving in between
 * would otherwise keep its flag but lose its wake-up.
 */
#include "platform/posix/signal_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

namespace kiv::platform::posix {

namespace {

constexpr int flag_count = 128;

// Written by the handler, so lock-free atomics only.
std::atomic<int> write_fd{-1};
// One flag for each signal number, so the same signal arriving three times before it is taken
// counts once.
std::atomic<bool> pending[flag_count];
std::atomic<bool> installed{false};

static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_signal(int signal) {
    // The handler can run between a failed call and the code that reads its errno, and the write
    // below may change it.
    const int saved_errno = errno;
    if (signal >= 0 && signal < flag_count) {
        // Set before the byte is written, so whoever the byte wakes finds the flag.
        pending[signal].store(true);
    }
    const int fd = write_fd.load();
    if (fd >= 0) {
        const char byte = 1;
        // A full pipe already holds a wake-up; nothing is lost.
        (void)!::write(fd, &byte, 1);
    }
    errno = saved_errno;
}

std::string system_error(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

} // namespace

SignalPipe::SignalPipe(UniqueFd read_end, UniqueFd write_end)
    : read_end_(std::move(read_end)), write_end_(std::move(write_end)) {}

SignalPipe::~SignalPipe() {
    // Runs before the members close their descriptors, so a later signal does not write to a
    // closed number. The handlers stay installed and still set their flags.
    write_fd.store(-1);
    installed.store(false);
}

base::Result<std::unique_ptr<SignalPipe>> SignalPipe::install(const std::vector<int>& signals) {
    // exchange tests and claims in one step, so of two simultaneous calls only one goes on.
    if (installed.exchange(true)) {
        return base::fail("the signal pipe is installed already");
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int error = errno;
        installed.store(false);
        return base::fail(system_error("the signal pipe could not be created", error));
    }
    std::unique_ptr<SignalPipe> pipe(new SignalPipe(UniqueFd(fds[0]), UniqueFd(fds[1])));
    // Must be in place before the first handler, or an early signal would set its flag without
    // waking anyone.
    write_fd.store(pipe->write_end_.get());

    std::vector<std::pair<int, struct sigaction>> previous;
    for (int signal : signals) {
        struct sigaction action {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        // Interrupted calls such as read resume by themselves, but poll still returns EINTR, which
        // wait handles.
        action.sa_flags = SA_RESTART;
        struct sigaction old {};
        if (signal <= 0 || signal >= flag_count || ::sigaction(signal, &action, &old) != 0) {
            const int error = signal <= 0 || signal >= flag_count ? EINVAL : errno;
            // Newest first, which matters when a signal is listed twice: its second entry holds
            // on_signal and its first the original action, which is thus restored last.
            for (auto it = previous.rbegin(); it != previous.rend(); ++it) {
                (void)::sigaction(it->first, &it->second, nullptr);
            }
            // The pipe's destructor forgets the write end and the claim.
            return base::fail(system_error(
                ("the handler for signal " + std::to_string(signal) + " could not be installed")
                    .c_str(),
                error));
        }
        previous.emplace_back(signal, old);
    }
    return pipe;
}

void SignalPipe::drain() {
    char buffer[64];
    while (true) {
        const ssize_t n = ::read(read_end_.get(), buffer, sizeof buffer);
        if (n > 0) {
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return; // empty (EAGAIN), or an error the next wait reports
    }
}

std::optional<int> SignalPipe::take_pending() {
    // Gives one signal a call, the lowest number first, so callers repeat it until nothing is
    // returned.
    for (int signal = 0; signal < flag_count; ++signal) {
        if (pending[signal].exchange(false)) {
            return signal;
        }
    }
    return std::nullopt;
}

base::Status SignalPipe::wait() {
    while (true) {
        struct pollfd fd {};
        fd.fd = read_end_.get();
        fd.events = POLLIN;
        const int n = ::poll(&fd, 1, -1);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return base::fail(system_error("the signal pipe could not be read", errno));
        }
        if ((fd.revents & (POLLERR | POLLNVAL)) != 0) {
            return base::fail("the signal pipe could not be read: it is broken");
        }
        if ((fd.revents & POLLIN) == 0) {
            continue;
        }
        char byte;
        // Takes a single byte. Three signals can leave three bytes, so later waits may return with
        // no flag set unless drain has emptied the pipe.
        const ssize_t got = ::read(read_end_.get(), &byte, 1);
        if (got == 1) {
            return {};
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got == 0) {
            return base::fail("the signal pipe could not be read: it was closed");
        }
        return base::fail(system_error("the signal pipe could not be read", errno));
    }
}

void restore_default_dispositions(const std::vector<int>& signals) {
    for (int signal : signals) {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        (void)::sigaction(signal, &action, nullptr);
    }
}

} // namespace kiv::platform::posix
