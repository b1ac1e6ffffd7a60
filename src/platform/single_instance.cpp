/*
 * Keeps one copy of the app running per instance folder and passes later launches to it. The copy
 * that gets the file lock is the primary: it listens on a local socket and serves it on its own
 * thread until release() writes to the wake pipe. A copy that finds the lock taken sends its
 * arguments and working folder as one line of JSON and waits for "ok". The lock is taken before
 * the socket is made and given up after the socket is gone, so whoever holds it is alone in
 * touching the socket file.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <sys/socket.h>
#include <vector>

#include "platform/posix/files.h"
#include "platform/posix/local_socket.h"
#include "platform/posix/self_exec.h"
#include "platform/posix/threads.h"

namespace kiv::platform::ui {

namespace fs = std::filesystem;

namespace {

// Both ends of one connection's patience: 65536 bytes without a line end, or two seconds without a
// complete line, and it is dropped.
constexpr std::size_t message_limit = 64 * 1024;
constexpr auto read_timeout = std::chrono::seconds(2);

// One launch is one line. JSON escapes line breaks inside strings, so the newline added here is
// the only one, and the reader can stop at it. Arguments need not be valid UTF-8; with `replace`
// bad bytes become a replacement character, where the default would throw.
std::string encode_launch(const HandOver& launch) {
    nlohmann::json doc = {{"args", launch.args}, {"cwd", launch.cwd}};
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Only text that is not a JSON object is an error. A missing or mistyped field stays empty, and an
// argument that is not a string is skipped.
base::Result<HandOver> decode_launch(const std::string& text) {
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        return base::fail("not a JSON object");
    }
    HandOver launch;
    auto args = doc.find("args");
    if (args != doc.end() && args->is_array()) {
        for (const auto& a : *args) {
            if (a.is_string()) {
                launch.args.push_back(a.get<std::string>());
            }
        }
    }
    auto cwd = doc.find("cwd");
    if (cwd != doc.end() && cwd->is_string()) {
        launch.cwd = cwd->get<std::string>();
    }
    return launch;
}

base::Status hand_over(const fs::path& socket, const HandOver& self,
                       std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    auto time_left = [end] {
        // Never negative, so a passed deadline reads as 0 both for the connect and for the check
        // that ends the loop.
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now()));
    };
    std::string last_error;
    // The running copy may hold the lock a moment before its socket is up,
    // or have a full queue of launches it has yet to take.
    while (true) {
        // Only a failed connect is retried. Once a copy has been reached, any later failure ends
        // the attempt, so the launch is not sent twice.
        auto fd = posix::connect_local(socket, time_left());
        if (fd) {
            KIV_TRY_LET(uid, posix::peer_uid(fd->get()));
            if (*uid != ::geteuid()) {
                return base::fail(socket.string() + " is served by another user");
            }
            auto remaining = time_left();
            // A connection made at the last moment still gets time for the exchange: with 20 ms
            // left, sending and reading get 100 ms each, so the call may outlast `timeout` a
            // little.
            if (remaining.count() < 100) {
                remaining = std::chrono::milliseconds(100);
            }
            auto sent = posix::send_all(fd->get(), encode_launch(self), remaining);
            if (!sent) {
                return sent;
            }
            KIV_TRY_LET(answer, posix::read_line(fd->get(), 64, remaining));
            if (*answer != "ok") {
                return base::fail("unexpected answer: " + *answer);
            }
            return {};
        }
        last_error = fd.error();
        const auto left = time_left();
        if (left.count() == 0) {
            return base::fail(last_error);
        }
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(50)));
    }
}

// Takes the lock in `folder`, or, when another copy holds it, hands the
// launch over to that copy. The lock when taken; otherwise `claim` says
// what happened instead.
posix::UniqueFd lock_or_hand_over(const fs::path& folder, const HandOver& self,
                                  std::chrono::milliseconds answer_timeout,
                                  SingleInstance::Claim& claim) {
    using Outcome = SingleInstance::Outcome;
    auto private_dir = posix::ensure_private_dir(folder);
    if (!private_dir) {
        claim.error = private_dir.error();
        return {};
    }
    const fs::path lock_path = folder / "instance.lock";
    posix::UniqueFd lock(
        ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) {
        claim.error = lock_path.string() + " could not be opened: " + posix::os_error(errno);
        return {};
    }
    // The kernel drops this lock when its holder ends, even by a crash, so a leftover file does
    // not block the next launch. LOCK_NB makes a held lock show up as EWOULDBLOCK instead of
    // waiting for it.
    while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            claim.error = lock_path.string() + " could not be locked: " + posix::os_error(errno);
            return {};
        }
        auto sent = hand_over(folder / "instance.sock", self, answer_timeout);
        if (sent) {
            claim.outcome = Outcome::handed_over;
        } else {
            claim.outcome = Outcome::hand_over_failed;
            claim.error = sent.error();
        }
        return {};
    }
    // Reached only when flock succeeded; every path inside the loop body either retries or returns
    // an empty descriptor.
    return lock;
}

} // namespace

// With the identifier "kiv" and user 1000 this is "kiv" inside the runtime folder, or
// "/tmp/kiv-1000" when that variable is unset, empty or not an absolute path. The user id keeps
// the users of the shared folder apart.
fs::path default_instance_folder(const std::string& identifier, const Paths::Env& env) {
    if (auto runtime = env("XDG_RUNTIME_DIR");
        runtime && !runtime->empty() && (*runtime)[0] == '/') {
        return fs::path(*runtime) / identifier;
    }
    return fs::path("/tmp") / (identifier + "-" + std::to_string(::geteuid()));
}

// Neither part can fail the launch: without the captured image `args` stays empty, and an
// unreadable working folder gives an empty `cwd`.
HandOver this_launch() {
    HandOver launch;
    if (auto image = posix::capture_self_image()) {
        launch.args = image->argv;
    }
    std::error_code ec;
    launch.cwd = fs::current_path(ec).string();
    return launch;
}

// Builds the instance step by step and sets the outcome to primary only at the end. On an earlier
// failure the local `instance` is destroyed on return, and its release() undoes what was set up so
// far.
SingleInstance::Claim SingleInstance::claim(const fs::path& folder, const HandOver& self,
                                            OnLaunch on_launch,
                                            std::chrono::milliseconds answer_timeout) {
    Claim claim;
    const fs::path socket_path = folder / "instance.sock";
    posix::UniqueFd lock = lock_or_hand_over(folder, self, answer_timeout, claim);
    if (!lock) {
        return claim;
    }

    std::unique_ptr<SingleInstance> instance(new SingleInstance());
    instance->folder_ = folder;
    instance->lock_ = std::move(lock);
    instance->on_launch_ = std::move(on_launch);
    auto listener = posix::listen_local(socket_path);
    if (!listener) {
        claim.error = listener.error();
        return claim; // the lock goes with `instance`
    }
    instance->listener_ = std::move(*listener);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        claim.error = posix::os_error(errno);
        ::unlink(socket_path.c_str());
        return claim;
    }
    // serve() polls the read end along with its sockets, so one byte from release() ends a wait
    // that may have no time limit.
    instance->wake_read_.reset(pipe_fds[0]);
    instance->wake_write_.reset(pipe_fds[1]);
    // Started last, because serve() uses the listener, the wake pipe and on_launch_ without a
    // lock; they must be in place before it runs.
    auto thread =
        posix::start_named_thread("kiv-app-single", [raw = instance.get()] { raw->serve(); });
    if (!thread) {
        claim.error = thread.error();
        ::unlink(socket_path.c_str());
        return claim;
    }
    instance->thread_ = std::move(*thread);
    claim.outcome = Outcome::primary;
    claim.instance = std::move(instance);
    return claim;
}

std::optional<SingleInstance::Claim>
SingleInstance::hand_over_if_running(const fs::path& folder, const HandOver& self,
                                     std::chrono::milliseconds answer_timeout) {
    Claim claim;
    // Taken for an instant only: this launch is not the running app yet.
    posix::UniqueFd lock = lock_or_hand_over(folder, self, answer_timeout, claim);
    if (claim.outcome == Outcome::handed_over || claim.outcome == Outcome::hand_over_failed) {
        return claim;
    }
    // The local lock is given back on return, so a later claim() has to take it anew, and another
    // copy may get there first. A folder or lock file that could not be used also ends here, and
    // its error is not passed on.
    return std::nullopt;
}

void end_second_launch(const SingleInstance::Claim& claim) {
    switch (claim.outcome) {
    case SingleInstance::Outcome::handed_over:
        // _exit runs no exit handlers and no destructors, and it does not flush stdio, so buffered
        // output would be lost without this.
        std::fflush(nullptr);
        ::_exit(0);
    case SingleInstance::Outcome::hand_over_failed:
        std::fprintf(stderr, "kiv-app: kiv is running already but did not answer: %s\n",
                     claim.error.c_str());
        std::fflush(nullptr);
        ::_exit(1);
    case SingleInstance::Outcome::primary:
    case SingleInstance::Outcome::unavailable:
        return;
    }
}

SingleInstance::~SingleInstance() {
    release();
}

// The order matters: stop the thread, close and remove the socket, then unlock. Were the lock
// given up first, the next copy could create its socket and have it deleted by the unlink here. A
// second call finds nothing left to do.
void SingleInstance::release() {
    if (thread_.joinable()) {
        char byte = 1;
        while (::write(wake_write_.get(), &byte, 1) < 0 && errno == EINTR) {
        }
        // on_launch_ runs on the serving thread, so a release() made from inside it arrives here
        // on that very thread, and a thread cannot join itself.
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
    if (listener_) {
        listener_.reset();
        ::unlink((folder_ / "instance.sock").c_str());
    }
    // The lock file itself stays on disk. If it were deleted, one copy could hold the old file and
    // another a new one of the same name, both believing they are alone.
    lock_.reset();
}

namespace {

void socket_failed(int err) {
    std::fprintf(stderr, "kiv-app: the single-instance socket failed: %s\n",
                 posix::os_error(err).c_str());
}

// A connection that has not sent its whole launch yet.
struct Pending {
    posix::UniqueFd fd;
    std::string bytes;
    // Fixed when the connection is accepted and not extended by partial data, so sending a byte
    // now and then does not keep it open.
    std::chrono::steady_clock::time_point deadline;
};

// More connections than a burst of real launches could open at once; past
// it the oldest is let go, so a pile of idle ones cannot shut out a launch.
constexpr std::size_t pending_limit = 16;

// How long accepting rests after a failure such as running out of
// descriptors: the waiting connection keeps the socket readable, so trying
// again at once would only spin.
constexpr auto accept_rest = std::chrono::seconds(1);

// Reads what the connection has without waiting. The launch once its line
// is complete; none while it is still coming; an error ends it.
base::Result<std::optional<HandOver>> take_launch(Pending& p) {
    char buf[4096];
    while (true) {
        const ssize_t n = ::recv(p.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Everything that has arrived is in p.bytes, and the next call carries on from
                // there.
                return std::optional<HandOver>();
            }
            return base::fail(posix::os_error(errno));
        }
        if (n == 0) {
            return base::fail("the connection closed before the end of the message");
        }
        p.bytes.append(buf, static_cast<std::size_t>(n));
        // Looked for before the size check, so a line that is completed by the read that crosses
        // the limit still counts. Anything after the newline is discarded.
        if (const std::size_t nl = p.bytes.find('\n'); nl != std::string::npos) {
            p.bytes.resize(nl);
            KIV_TRY_LET(launch, decode_launch(p.bytes));
            return std::optional<HandOver>(std::move(*launch));
        }
        if (p.bytes.size() > message_limit) {
            return base::fail("the message is too long");
        }
    }
}

} // namespace

void SingleInstance::serve() {
    // Every connection is served at once, each against its own deadline: one
    // that says nothing never holds up the next launch.
    std::vector<Pending> pending;
    // Accepting goes on until nothing is waiting, and must not block then.
    const int flags = ::fcntl(listener_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(listener_.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        socket_failed(errno);
        return;
    }
    // While set, the listener is left alone until then. A failure is told
    // once, not again until accepting has worked in between.
    std::optional<std::chrono::steady_clock::time_point> resting_until;
    bool failure_told = false;
    while (true) {
        auto now = std::chrono::steady_clock::now();
        if (resting_until && now >= *resting_until) {
            resting_until.reset();
        }
        // Slot 0 is the wake pipe, slot 1 the listener, and pending[i] is slot i + 2. poll skips a
        // negative descriptor and reports no events for it, so a resting listener keeps its slot
        // and the numbering holds.
        std::vector<pollfd> fds{{wake_read_.get(), POLLIN, 0},
                                {resting_until ? -1 : listener_.get(), POLLIN, 0}};
        // -1 waits without limit, which is right when nothing is pending or resting; wake_by()
        // lowers it to the nearest deadline.
        int timeout_ms = -1;
        auto wake_by = [&](std::chrono::steady_clock::time_point when) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count();
            // The cast cut off the fraction, so one is added to avoid waking too early: 1999.6 ms
            // left becomes 1999 and then 2000. Less than a whole millisecond gives 0, and the loop
            // goes round at once.
            const int ms = left <= 0 ? 0 : static_cast<int>(left + 1);
            timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms);
        };
        if (resting_until) {
            wake_by(*resting_until);
        }
        for (const Pending& p : pending) {
            fds.push_back({p.fd.get(), POLLIN, 0});
            wake_by(p.deadline);
        }
        if (::poll(fds.data(), fds.size(), timeout_ms) < 0) {
            if (errno == EINTR) {
                // The next round works out the timeout afresh, so interruptions do not push a
                // deadline back.
                continue;
            }
            socket_failed(errno);
            return;
        }
        if (fds[0].revents != 0) {
            return; // asked to stop
        }

        // Taken again because poll may have waited long; the old value would let expired
        // connections through.
        now = std::chrono::steady_clock::now();
        std::vector<HandOver> launches;
        std::vector<Pending> still;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            Pending& p = pending[i];
            // A hang-up or an error sets revents as well; the read inside then reports it and the
            // connection is dropped. Reading comes before the deadline check, so a line completed
            // just in time is still served.
            if (fds[i + 2].revents != 0) {
                auto launch = take_launch(p);
                if (!launch) {
                    continue; // dropped
                }
                // Two levels: the result tells whether the connection is still usable, the
                // optional inside it whether the line is complete.
                if (*launch) {
                    // A few bytes into a socket nobody has written to yet.
                    (void)::send(p.fd.get(), "ok\n", 3, MSG_NOSIGNAL | MSG_DONTWAIT);
                    launches.push_back(std::move(**launch));
                    continue;
                }
            }
            if (now < p.deadline) {
                still.push_back(std::move(p));
            }
        }
        pending = std::move(still);

        // Comes after the pending loop because new entries have no slot in `fds`; they are first
        // polled in the next round.
        if (fds[1].revents != 0) {
            while (true) {
                const int fd =
                    ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) {
                    // The first is a signal, the second a peer that gave up before being accepted.
                    // Neither says anything about the listener, so the next one is tried.
                    if (errno == EINTR || errno == ECONNABORTED) {
                        continue;
                    }
                    if (errno != EAGAIN && errno != EWOULDBLOCK) {
                        if (!failure_told) {
                            socket_failed(errno);
                            failure_told = true;
                        }
                        resting_until = now + accept_rest;
                    }
                    break;
                }
                // Accepting works again, so a later failure is worth a new message.
                failure_told = false;
                posix::UniqueFd connection(fd);
                auto uid = posix::peer_uid(connection.get());
                if (!uid || *uid != ::geteuid()) {
                    continue; // only this user's own launches may reach the app
                }
                if (pending.size() >= pending_limit) {
                    // New connections go in at the back, so the front is the oldest: with 16
                    // pending, the 17th pushes out the first.
                    pending.erase(pending.begin());
                }
                pending.push_back(Pending{std::move(connection), {}, now + read_timeout});
            }
        }

        // Called on this thread after the sockets have been dealt with, and after the senders were
        // told "ok". That answer therefore means the launch was received, not that it was acted
        // on, and a slow callback delays the next round.
        if (on_launch_) {
            for (HandOver& launch : launches) {
                on_launch_(std::move(launch));
            }
        }
    }
}

} // namespace kiv::platform::ui
