#include "platform/posix/captured_run.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "platform/posix/files.h"

namespace kiv::platform::posix {

using SteadyClock = std::chrono::steady_clock;

namespace {

// One captured stream: the app's end of its pipe and what was kept of it.
struct Stream {
    UniqueFd fd;
    std::string* kept = nullptr;
    bool* over_cap = nullptr;
};

// Reads what the pipe holds now without waiting, keeping up to `cap` and
// dropping the rest. Stops after a bounded amount, so a child writing as
// fast as it is read still lets the caller look at the clock. Closes the
// pipe at its end; a read error ends it too and is returned.
base::Status read_available(Stream& s, std::uint64_t cap) {
    char buf[65536];
    for (int round = 0; s.fd && round < 64; ++round) {
        const ssize_t n = ::read(s.fd.get(), buf, sizeof buf);
        if (n > 0) {
            const std::size_t got = static_cast<std::size_t>(n);
            const std::size_t room =
                s.kept->size() < cap ? static_cast<std::size_t>(cap - s.kept->size()) : 0;
            s.kept->append(buf, std::min(room, got));
            if (got > room) {
                *s.over_cap = true;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return {};
        }
        const int read_errno = n < 0 ? errno : 0;
        s.fd.reset();
        if (read_errno != 0) {
            return base::fail(os_error(read_errno));
        }
    }
    return {};
}

void set_nonblocking(const UniqueFd& fd) {
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl >= 0) {
        (void)::fcntl(fd.get(), F_SETFL, fl | O_NONBLOCK);
    }
}

int millis_until(SteadyClock::time_point when) {
    const auto left = when - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) {
        return 0;
    }
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

} // namespace

std::optional<SteadyClock::time_point> deadline_after(std::chrono::nanoseconds limit) {
    const auto now = SteadyClock::now();
    const auto room = SteadyClock::time_point::max() - now;
    if (limit >= std::chrono::duration_cast<std::chrono::nanoseconds>(room)) {
        return std::nullopt;
    }
    return now + std::chrono::duration_cast<SteadyClock::duration>(limit);
}

std::optional<std::string> CapturedRun::over_cap_text() const {
    const char* which = out_over_cap   ? "standard output"
                        : err_over_cap ? "standard error"
                                       : nullptr;
    if (which == nullptr) {
        return std::nullopt;
    }
    return std::string("its ") + which + " was longer than " + std::to_string(cap) + " bytes";
}

base::Result<CapturedRun> run_captured(SpawnOptions options, std::chrono::nanoseconds limit,
                                       CaptureLimits limits) {
    options.out = Stdio::piped();
    options.err = Stdio::piped();
    const auto deadline = deadline_after(limit);
    KIV_TRY_LET(spawned, spawn(options));
    return capture_child(**spawned, options.new_process_group || options.new_session, deadline,
                         limits);
}

base::Result<CapturedRun> capture_child(Child& child, bool own_group,
                                        std::optional<SteadyClock::time_point> deadline,
                                        CaptureLimits limits) {
    CapturedRun run;
    run.cap = limits.max_bytes_per_stream;
    Stream streams[2] = {{child.take_stdout(), &run.out, &run.out_over_cap},
                         {child.take_stderr(), &run.err, &run.err_over_cap}};
    for (Stream& s : streams) {
        set_nonblocking(s.fd);
    }
    // Ends the child (and what it started in its group) and collects it.
    const auto kill_and_reap = [&] {
        (void)(own_group ? child.kill_group(SIGKILL) : child.kill(SIGKILL));
        return child.wait();
    };

    std::optional<SteadyClock::time_point> exited_at;
    while (true) {
        for (Stream& s : streams) {
            if (base::Status read = read_available(s, limits.max_bytes_per_stream); !read) {
                (void)kill_and_reap();
                return std::move(read).take_error();
            }
        }
        const bool pipes_open = streams[0].fd || streams[1].fd;
        if (!exited_at) {
            // Looked at without collecting it: the pid, and so its group,
            // stay reserved until the end below.
            auto ended = child.has_ended();
            if (!ended) {
                (void)kill_and_reap();
                return std::move(ended).take_error();
            }
            if (*ended) {
                exited_at = SteadyClock::now();
            }
        }
        const auto now = SteadyClock::now();
        if (exited_at && (!pipes_open || now >= *exited_at + limits.exit_grace)) {
            if (pipes_open && own_group) {
                // Only something the child left behind still holds them.
                (void)child.kill_group(SIGKILL);
            }
            KIV_TRY_LET(status, child.wait());
            run.status = *status;
            return run;
        }
        if (!exited_at && deadline && now >= *deadline) {
            auto status = kill_and_reap();
            run.timed_out = true;
            run.status = status ? *status : 0;
            return run;
        }

        // Wake for output, and at least every 50 ms to look at the child.
        int wait_ms = 50;
        if (exited_at) {
            wait_ms = std::min(wait_ms, millis_until(*exited_at + limits.exit_grace));
        } else if (deadline) {
            wait_ms = std::min(wait_ms, millis_until(*deadline));
        }
        pollfd fds[2];
        nfds_t n = 0;
        for (Stream& s : streams) {
            if (s.fd) {
                fds[n++] = pollfd{s.fd.get(), POLLIN, 0};
            }
        }
        if (::poll(n > 0 ? fds : nullptr, n, wait_ms) < 0 && errno != EINTR) {
            ::usleep(static_cast<useconds_t>(wait_ms) * 1000);
        }
    }
}

} // namespace kiv::platform::posix
