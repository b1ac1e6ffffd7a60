/*
 * Talks to other processes on the same machine over Unix stream sockets. One side makes a
 * listening socket and accepts from it, the other connects by path, and both can then exchange
 * bytes with send_all and read_line. Connecting, sending and reading each turn their timeout into
 * one end point on the steady clock, and wait_fd polls towards it, so retries and partial
 * transfers draw on the same allowance. Accepting has no deadline and ends through a second
 * descriptor instead. Nothing is kept between calls.
 */
#include "platform/posix/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>

#include "platform/posix/files.h"

namespace kiv::platform::posix {

namespace {

base::Result<sockaddr_un> socket_address(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // The terminating NUL must fit too. Linux gives sun_path 108 bytes, so a path of 107 bytes
    // passes and one of 108 is refused rather than cut to a different path.
    if (text.size() >= sizeof addr.sun_path) {
        return base::fail("the socket path is too long: " + text);
    }
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return addr;
}

int remaining_ms(std::chrono::steady_clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // Never negative, because poll takes a negative timeout as no limit. Fractions are dropped:
    // 1.9 ms left gives 1, and 0.9 ms gives 0.
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits for `events` on `fd` until `end`; false when the time ran out.
base::Result<bool> wait_fd(int fd, short events, std::chrono::steady_clock::time_point end) {
    while (true) {
        // The time left is worked out anew on each turn, so interruptions do not stretch the wait.
        // Past the end, poll still runs once with 0 and reports a descriptor that is already
        // ready.
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, remaining_ms(end));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return base::fail(os_error(errno));
        }
        return n > 0;
    }
}

} // namespace

base::Status ensure_private_dir(const fs::path& dir) {
    // An existing entry is no error here, but it proves nothing about what it is, so the checks
    // below run in both cases.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return base::fail(dir.string() + " could not be created: " + os_error(errno));
    }
    struct stat st {};
    // lstat looks at the entry itself, so a link to a folder fails the folder test below instead
    // of being followed.
    if (::lstat(dir.c_str(), &st) != 0) {
        return base::fail(dir.string() + " could not be read: " + os_error(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        return base::fail(dir.string() + " is not a folder");
    }
    if (st.st_uid != ::geteuid()) {
        return base::fail(dir.string() + " belongs to another user");
    }
    // Reached only for a real folder of this user. Mode 0755 & 077 leaves 055, so it is narrowed;
    // 0700 leaves 0 and chmod is skipped.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
        return base::fail(dir.string() + " could not be made private: " + os_error(errno));
    }
    return {};
}

base::Result<UniqueFd> listen_local(const fs::path& path) {
    KIV_TRY_LET(addr, socket_address(path));
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return base::fail(os_error(errno));
    }
    // bind fails with EADDRINUSE when the path exists, even if no process listens there any more,
    // so the old entry has to go first. A missing one is fine.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return base::fail(path.string() + " could not be replaced: " + os_error(errno));
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
        return base::fail(path.string() + " could not be bound: " + os_error(errno));
    }
    if (::listen(fd.get(), 8) != 0) {
        return base::fail(os_error(errno));
    }
    return fd;
}

base::Result<UniqueFd> connect_local(const fs::path& path, std::chrono::milliseconds timeout) {
    KIV_TRY_LET(addr, socket_address(path));
    // A blocking connect waits as long as the listener's queue is full,
    // which is for ever when its process is stopped or no longer accepts.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        return base::fail(os_error(errno));
    }
    const auto end = std::chrono::steady_clock::now() + timeout;
    int connected;
    // The first attempt is made whatever the timeout, so a zero timeout can still connect. Pauses
    // last at most 20 ms, and less when less time is left.
    while ((connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr),
                                  sizeof(sockaddr_un))) != 0 &&
           errno == EAGAIN) {
        // A Unix socket's answer to a full queue. Nothing tells when room
        // is made, so the connect is tried again for as long as time is left.
        const int left = remaining_ms(end);
        if (left == 0) {
            return base::fail(path.string() + " takes no more connections");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 20)));
    }
    if (connected == 0) {
        return fd;
    }
    // Both errors mean that the attempt goes on in the background, so its outcome is waited for
    // below instead of calling connect again.
    if (errno != EINPROGRESS && errno != EINTR) {
        return base::fail(os_error(errno));
    }
    KIV_TRY_LET(ready, wait_fd(fd.get(), POLLOUT, end));
    if (!*ready) {
        return base::fail(path.string() + " did not take the connection in time");
    }
    // Writable only means that the attempt has finished, not that it succeeded. SO_ERROR holds its
    // result, which comes back in err and not in errno.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        return base::fail(os_error(errno));
    }
    if (err != 0) {
        return base::fail(os_error(err));
    }
    return fd;
}

base::Result<uid_t> peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel recorded these credentials when the connection was made, so they are not
    // something the other side writes into the stream.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return base::fail(os_error(errno));
    }
    return cred.uid;
}

base::Result<UniqueFd> accept_local(int listen_fd, int wake_fd) {
    while (true) {
        pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        int n = ::poll(p, 2, -1);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return base::fail(os_error(errno));
        }
        // Looked at before the listener, so a wake-up wins over a connection waiting at the same
        // time. The wake byte is not read here: the descriptor stays readable for later calls.
        if (p[1].revents != 0) {
            return UniqueFd();
        }
        if (p[0].revents != 0) {
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // The connection was given up before it could be taken, or the call was
                // interrupted. Neither harms the listener, so waiting goes on.
                if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) {
                    continue;
                }
                return base::fail(os_error(errno));
            }
            return UniqueFd(fd);
        }
    }
}

base::Status send_all(int fd, std::string_view bytes, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!bytes.empty()) {
        KIV_TRY_LET(ready, wait_fd(fd, POLLOUT, end));
        if (!*ready) {
            return base::fail("the other side did not take the message in time");
        }
        // MSG_DONTWAIT keeps the deadline in force even on a blocking descriptor, where send could
        // otherwise wait for room for the whole rest.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return base::fail(os_error(errno));
        }
        // send may take only a part: if 4 of 10 bytes go out, the next turn offers the remaining
        // 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

base::Result<std::string> read_line(int fd, std::size_t limit, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::string line;
    char buf[4096];
    while (true) {
        KIV_TRY_LET(ready, wait_fd(fd, POLLIN, end));
        if (!*ready) {
            return base::fail("no answer in time");
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return base::fail(os_error(errno));
        }
        if (n == 0) {
            return base::fail("the connection closed before the end of the message");
        }
        line.append(buf, static_cast<std::size_t>(n));
        // The line may arrive in several pieces, so the whole text so far is searched. Bytes that
        // came after the newline are dropped with it.
        if (auto nl = line.find('\n'); nl != std::string::npos) {
            line.resize(nl);
            return line;
        }
        if (line.size() > limit) {
            return base::fail("the message is too long");
        }
    }
}

} // namespace kiv::platform::posix
