/*
 * Opens pseudo-terminals, starts children on them and moves bytes through the master. open_pty
 * sets the size and the non-blocking flag before it hands out the pair, and spawn_on_pty passes
 * the slave's path on to spawn. read_pty and write_pty try the transfer first and poll only when
 * it would block, without a time limit, so they end through data, a hang-up or an error.
 */
#include "platform/posix/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sys/ioctl.h>

#include "platform/posix/files.h"

namespace kiv::platform::posix {

namespace {

// Waits until the descriptor is ready for `events`; the poll's own answer.
base::Result<short> wait_ready(int fd, short events) {
    while (true) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, -1);
        if (n > 0) {
            return p.revents;
        }
        if (n < 0 && errno != EINTR) {
            return base::fail(os_error(errno));
        }
    }
}

} // namespace

base::Result<PtySize> PtyMaster::size() const {
    winsize ws{};
    if (::ioctl(fd_.get(), TIOCGWINSZ, &ws) != 0) {
        return base::fail(os_error(errno));
    }
    return PtySize{ws.ws_row, ws.ws_col};
}

base::Status PtyMaster::resize(PtySize size) {
    winsize ws{};
    ws.ws_row = size.rows;
    ws.ws_col = size.cols;
    if (::ioctl(fd_.get(), TIOCSWINSZ, &ws) != 0) {
        return base::fail(os_error(errno));
    }
    return {};
}

base::Result<UniqueFd> PtyMaster::duplicate() const {
    // The lowest number allowed is 3, so the copy never lands on standard input, output or error,
    // even if one of those is closed.
    const int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) {
        return base::fail(os_error(errno));
    }
    return UniqueFd(fd);
}

base::Result<PtyPair> open_pty(PtySize size) {
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master) {
        return base::fail(os_error(errno));
    }
    // The slave cannot be opened until the master has been unlocked.
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
        return base::fail(os_error(errno));
    }
    char name[128];
    // ptsname_r returns the error number itself, so rc is reported and not errno.
    if (const int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) {
        return base::fail(os_error(rc));
    }
    UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave) {
        return base::fail(os_error(errno));
    }
    // The child is always given a UTF-8 locale; let line editing erase
    // whole characters.
    termios tio{};
    // Done only if the settings can be read; a failure here does not stop the terminal from being
    // opened.
    if (::tcgetattr(slave.get(), &tio) == 0) {
        tio.c_iflag |= IUTF8;
        (void)::tcsetattr(slave.get(), TCSANOW, &tio);
    }
    PtyMaster m(std::move(master));
    // Set before any child is started, so a program sees the right size from its first look.
    KIV_TRY(m.resize(size));
    const int fl = ::fcntl(m.fd(), F_GETFL);
    if (fl < 0 || ::fcntl(m.fd(), F_SETFL, fl | O_NONBLOCK) != 0) {
        return base::fail(os_error(errno));
    }
    return PtyPair{std::move(m), std::move(slave), fs::path(name)};
}

base::Result<std::unique_ptr<Child>> spawn_on_pty(SpawnOptions options, const PtyPair& pty) {
    // These settings override whatever the caller put in its options. The leader of a new session
    // already leads its own process group, so no separate one is asked for.
    options.terminal = pty.slave_path;
    options.new_session = true;
    options.new_process_group = false;
    options.extra_fds.clear();
    return spawn(options);
}

base::Result<std::size_t> read_pty(int fd, std::span<std::uint8_t> buffer) {
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EIO) {
            // Linux's answer once the slave is closed and drained.
            return std::size_t{0};
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return base::fail(os_error(errno));
        }
        KIV_TRY_LET(ready, wait_ready(fd, POLLIN));
        if ((*ready & POLLNVAL) != 0) {
            return base::fail(os_error(EBADF));
        }
        // POLLHUP alone: the next read reports the end (EIO).
    }
}

base::Status write_pty(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only a part; done counts what went out, and the next turn continues
        // from there.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return base::fail(os_error(errno));
        }
        KIV_TRY_LET(ready, wait_ready(fd, POLLOUT));
        if ((*ready & POLLOUT) == 0) {
            // Hung up with its input still full: nobody will read it.
            return base::fail(os_error((*ready & POLLNVAL) != 0 ? EBADF : EIO));
        }
    }
    return {};
}

} // namespace kiv::platform::posix
