/*
 * Starts child processes with posix_spawn and follows each one to its end. spawn() turns the
 * options into a list of file actions and attributes, lets the child carry them out before its
 * exec, and hands the pid and the app's pipe ends to a Child. From then on the state shared
 * between threads is status_: it stays empty until a waitpid has collected the child, and it is
 * written under mutex_. The signalling methods check it under the same lock, so a signal and the
 * collection of the child cannot overlap.
 */
#include "platform/posix/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <sys/wait.h>

#include "platform/posix/files.h"

namespace kiv::platform::posix {

namespace {

// posix_spawn's file actions and attributes, released on every path.
class SpawnSetup {
public:
    SpawnSetup() {
        // The two results are kept apart so that the destructor destroys exactly what was
        // initialised, even when only one of the calls worked.
        actions_ok_ = ::posix_spawn_file_actions_init(&actions) == 0;
        attr_ok_ = ::posix_spawnattr_init(&attr) == 0;
    }
    ~SpawnSetup() {
        if (actions_ok_) {
            ::posix_spawn_file_actions_destroy(&actions);
        }
        if (attr_ok_) {
            ::posix_spawnattr_destroy(&attr);
        }
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    bool ok() const { return actions_ok_ && attr_ok_; }

    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};

private:
    bool actions_ok_ = false;
    bool attr_ok_ = false;
};

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// Both ends are close-on-exec from the moment they exist, so a child started by another thread at
// the same time does not keep them open. The dup2 action in spawn() gives the child a copy without
// that flag.
base::Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return base::fail(os_error(errno));
    }
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

} // namespace

Child::Child(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err)
    : pid_(pid), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)) {}

Child::~Child() {
    // Owners reap before letting go; a child that has ended meanwhile is
    // collected here so it does not linger as a zombie.
    std::lock_guard lock(mutex_);
    // The attempt does not block: a child that still runs is neither waited for nor killed here.
    if (!status_) {
        (void)try_wait_locked();
    }
}

// Ownership moves to the caller. Closing the returned end is what lets a child that reads its
// input to the end see that end.
UniqueFd Child::take_stdin() {
    std::lock_guard lock(mutex_);
    return std::move(in_);
}

UniqueFd Child::take_stdout() {
    std::lock_guard lock(mutex_);
    return std::move(out_);
}

UniqueFd Child::take_stderr() {
    std::lock_guard lock(mutex_);
    return std::move(err_);
}

// The caller must hold mutex_. waitpid frees the pid for reuse, so status_ has to be set before
// the lock is let go; otherwise kill() could still see an empty status and signal a stranger.
base::Result<std::optional<int>> Child::try_wait_locked() {
    if (status_) {
        return status_;
    }
    while (true) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = status;
            return status_;
        }
        // Zero means the child exists but has not ended. That is an empty optional, not an error.
        if (r == 0) {
            return std::optional<int>();
        }
        if (errno == EINTR) {
            continue;
        }
        return base::fail(os_error(errno));
    }
}

base::Result<std::optional<int>> Child::try_wait() {
    std::lock_guard lock(mutex_);
    return try_wait_locked();
}

base::Result<bool> Child::has_ended() {
    std::lock_guard lock(mutex_);
    if (status_) {
        return true;
    }
    while (true) {
        // With WNOHANG a child that still runs also makes waitid return 0. The zeroed si_pid then
        // stays 0, which is how the comparison below tells "running" from "ended".
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            return info.si_pid == pid_;
        }
        if (errno != EINTR) {
            return base::fail(os_error(errno));
        }
    }
}

// Works in two steps: a blocking waitid without the lock, which leaves the child uncollected, then
// try_wait_locked() under the lock. Holding mutex_ during the first step would block kill() for as
// long as the child runs.
base::Result<int> Child::wait() {
    {
        std::lock_guard lock(mutex_);
        if (status_) {
            return *status_;
        }
    }
    // Wait for the end without collecting it, so the pid stays reserved
    // while other threads may still signal it; collect under the lock.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
        if (errno == EINTR) {
            continue;
        }
        // Saved first, because taking the lock may change errno.
        const int err = errno;
        std::lock_guard lock(mutex_);
        if (status_) {
            return *status_; // collected by another thread meanwhile
        }
        return base::fail(os_error(err));
    }
    std::lock_guard lock(mutex_);
    // If another thread collected the child after waitid returned, this simply gives the status
    // that thread stored.
    KIV_TRY_LET(r, try_wait_locked());
    if (!*r) {
        return base::fail(os_error(ECHILD));
    }
    return **r;
}

std::optional<int> Child::collected_status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

// The lock is held across both the check and the system call, so no other thread can collect the
// child in between and free its pid.
base::Status Child::kill(int signal) {
    std::lock_guard lock(mutex_);
    if (status_) {
        return base::fail(os_error(ESRCH));
    }
    if (::kill(pid_, signal) != 0) {
        return base::fail(os_error(errno));
    }
    return {};
}

base::Status Child::kill_group(int signal) {
    std::lock_guard lock(mutex_);
    if (status_) {
        return base::fail(os_error(ESRCH));
    }
    // The pid serves as the group id here, which holds only for a child started with
    // new_process_group or new_session.
    if (::killpg(pid_, signal) != 0) {
        return base::fail(os_error(errno));
    }
    return {};
}

// On Linux a child that called exit(3) has the wait status 768 (3 * 256), which gives 3. A death
// by signal gives nothing, so callers can tell it from exit code 0.
std::optional<int> exit_code_of(int wait_status) {
    if (WIFEXITED(wait_status)) {
        return WEXITSTATUS(wait_status);
    }
    return std::nullopt;
}

std::optional<int> term_signal_of(int wait_status) {
    if (WIFSIGNALED(wait_status)) {
        return WTERMSIG(wait_status);
    }
    return std::nullopt;
}

base::Result<std::unique_ptr<Child>> spawn(const SpawnOptions& o) {
    SpawnSetup setup;
    if (!setup.ok()) {
        return base::fail(os_error(ENOMEM));
    }

    // The app's ends of piped streams, and the child's ends to place.
    UniqueFd app_end[3];
    // These close when spawn() returns, on success too. If the app kept the write end of the
    // child's output, its reader would never see the end of the stream.
    UniqueFd child_end[3];
    const Stdio* streams[3] = {&o.in, &o.out, &o.err};
    // Holds the first error number of the steps below. Each later step runs only while it is 0,
    // and the error is reported once, after the last of them.
    int rc = 0;
    if (o.terminal) {
        // Opened by path, without O_NOCTTY, so that a session leader takes
        // it as its controlling terminal.
        rc = ::posix_spawn_file_actions_addopen(&setup.actions, 0, o.terminal->c_str(), O_RDWR, 0);
        // The terminal is opened once, as 0, and copied to 1 and 2; file actions run in the order
        // they were added.
        for (int i = 1; i < 3 && rc == 0; ++i) {
            rc = ::posix_spawn_file_actions_adddup2(&setup.actions, 0, i);
        }
    }
    for (int i = 0; i < 3 && rc == 0 && !o.terminal; ++i) {
        const Stdio& s = *streams[i];
        switch (s.kind) {
        case Stdio::Kind::null:
            rc = ::posix_spawn_file_actions_addopen(&setup.actions, i, "/dev/null",
                                                    i == 0 ? O_RDONLY : O_WRONLY, 0);
            break;
        case Stdio::Kind::inherit:
            break;
        case Stdio::Kind::pipe: {
            KIV_TRY_LET(p, make_pipe());
            // Input flows from the app to the child, so the child reads and the app writes; for
            // output and error it is the other way round.
            if (i == 0) {
                child_end[i] = std::move(p->read);
                app_end[i] = std::move(p->write);
            } else {
                child_end[i] = std::move(p->write);
                app_end[i] = std::move(p->read);
            }
            rc = ::posix_spawn_file_actions_adddup2(&setup.actions, child_end[i].get(), i);
            break;
        }
        case Stdio::Kind::descriptor:
            rc = ::posix_spawn_file_actions_adddup2(&setup.actions, s.fd, i);
            break;
        }
    }
    // One more than the highest descriptor number placed in the child. With extra_fds of (9, 3)
    // and (12, 6) it ends at 7: the loop below closes 4 and 5, and closefrom then closes
    // everything from 7 up.
    int keep_below = 3;
    for (const auto& [from, to] : o.extra_fds) {
        if (rc == 0) {
            rc = ::posix_spawn_file_actions_adddup2(&setup.actions, from, to);
        }
        keep_below = std::max(keep_below, to + 1);
    }
    if (rc == 0 && o.cwd) {
        // The exec comes after the file actions, so a relative `program` is looked up from this
        // new folder.
        rc = ::posix_spawn_file_actions_addchdir_np(&setup.actions, o.cwd->c_str());
    }
    // Below the highest placed descriptor only the placed ones survive.
    for (int fd = 3; fd < keep_below && rc == 0; ++fd) {
        const bool placed = std::any_of(o.extra_fds.begin(), o.extra_fds.end(),
                                        [fd](const auto& p) { return p.second == fd; });
        if (!placed) {
            rc = ::posix_spawn_file_actions_addclose(&setup.actions, fd);
        }
    }
    if (rc == 0) {
        rc = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, keep_below);
    }

    // The mask and the default set stored further down take effect only because of these flags.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // A new session is a new process group already; asking for both would
    // fail (a session leader cannot change its group).
    const bool own_group = o.new_process_group && !o.new_session;
    if (own_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    if (o.new_session) {
        flags |= POSIX_SPAWN_SETSID;
    }
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigfillset(&defaults);
    // The actions of these two signals cannot be changed, so they are left out of the set.
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    if (rc == 0) {
        rc = ::posix_spawnattr_setflags(&setup.attr, flags);
    }
    if (rc == 0) {
        rc = ::posix_spawnattr_setsigmask(&setup.attr, &empty);
    }
    if (rc == 0) {
        rc = ::posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    }
    if (rc == 0 && own_group) {
        // Group 0 means a new group whose id is the child's own pid, the number kill_group() uses.
        rc = ::posix_spawnattr_setpgroup(&setup.attr, 0);
    }
    if (rc != 0) {
        return base::fail(os_error(rc));
    }

    std::vector<std::string> arg_storage;
    arg_storage.reserve(o.args.size() + 1);
    arg_storage.push_back(o.program.string());
    arg_storage.insert(arg_storage.end(), o.args.begin(), o.args.end());
    // The pointers are taken only once arg_storage is complete. If it grew afterwards, its strings
    // would move and the pointers would dangle.
    std::vector<char*> argv;
    for (std::string& a : arg_storage) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    std::vector<std::string> env_storage;
    env_storage.reserve(o.env.size());
    for (const auto& [name, value] : o.env) {
        env_storage.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (std::string& e : env_storage) {
        envp.push_back(e.data());
    }
    // An empty `env` leaves just this terminator, so the child starts with no variables at all.
    envp.push_back(nullptr);

    pid_t pid = 0;
    rc = ::posix_spawn(&pid, o.program.c_str(), &setup.actions, &setup.attr, argv.data(),
                       envp.data());
    // posix_spawn returns the error number itself instead of setting errno.
    if (rc != 0) {
        return base::fail(os_error(rc));
    }
    return std::make_unique<Child>(pid, std::move(app_end[0]), std::move(app_end[1]),
                                   std::move(app_end[2]));
}

base::Result<UniqueFd> open_for_append(const fs::path& path) {
    // The folder has to exist before the open, which creates only the file itself.
    KIV_TRY(create_dirs(path.parent_path()));
    AppendOpen opened = open_regular_for_append(path, with_suffix(path, ".1"));
    if (!opened.fd) {
        return base::fail(opened.error);
    }
    return std::move(opened.fd);
}

} // namespace kiv::platform::posix
