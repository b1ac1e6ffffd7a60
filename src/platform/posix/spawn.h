#pragma once

// The one way the app starts a child process. The caller builds the child's
// whole environment; nothing of the app's is inherited. In the child the
// signal mask is emptied, every catchable signal goes back to its default
// action (the app ignores SIGPIPE and blocks signals for its signal thread)
// and every descriptor from 3 up is closed, so no pipe end, terminal or
// socket of the app leaks into it.
//
// Each child is reaped by its owner through its `Child` handle only; nobody
// waits for "any child".

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/posix/unique_fd.h"

namespace kiv::platform::posix {

namespace fs = std::filesystem;

// Where one of the child's standard streams goes.
struct Stdio {
    enum class Kind {
        null,       // the null device
        inherit,    // the app's own stream
        pipe,       // a new pipe; the app's end is taken from the Child
        descriptor, // an open descriptor of the caller, duplicated into place
    };
    Kind kind = Kind::null;
    int fd = -1; // Kind::descriptor only; the caller keeps owning it

    static Stdio null_device() { return {Kind::null, -1}; }
    static Stdio inherited() { return {Kind::inherit, -1}; }
    static Stdio piped() { return {Kind::pipe, -1}; }
    static Stdio from_fd(int fd) { return {Kind::descriptor, fd}; }
};

struct SpawnOptions {
    fs::path program;              // a path; no search along PATH
    std::vector<std::string> args; // without the program itself
    std::optional<fs::path> cwd;
    std::map<std::string, std::string> env; // the child's complete environment
    Stdio in = Stdio::null_device();
    Stdio out = Stdio::null_device();
    Stdio err = Stdio::null_device();
    // A process group of its own (its id is the child's pid), so signals
    // sent to the app's group do not reach it.
    bool new_process_group = false;
    // A session of its own (setsid); with a terminal's slave as fd 0 this
    // makes it the controlling terminal.
    bool new_session = false;
    // Further descriptors of the caller to place in the child, as
    // (caller's fd, child's fd); applied after the three streams. Nothing
    // else survives from 3 up.
    std::vector<std::pair<int, int>> extra_fds;
    // A terminal device (a pseudo-terminal's slave) that the child opens as
    // its standard input, output and error in place of `in`, `out` and
    // `err`. With `new_session` it becomes the child's controlling terminal
    // (the open happens after the child's setsid).
    std::optional<fs::path> terminal;
};

// One spawned child. It may be shared between threads: reaping and
// signalling are serialised, so a signal never reaches a reused pid.
class Child {
public:
    Child(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // The app's ends of the piped streams (empty unless piped).
    UniqueFd take_stdin();
    UniqueFd take_stdout();
    UniqueFd take_stderr();

    // Looks for the child's end without blocking: its wait status once it
    // has ended (kept, so later calls answer the same), nothing while it
    // runs, or the system's error text when the wait fails.
    base::Result<std::optional<int>> try_wait();
    // Whether the child has ended, without collecting its status: until it
    // is collected its pid (and so its process group) cannot be reused.
    base::Result<bool> has_ended();
    // Blocks until the child has ended and returns its wait status. Other
    // threads may signal it meanwhile.
    base::Result<int> wait();
    // The wait status once collected.
    std::optional<int> collected_status() const;

    // Sends a signal to the child, or to its process group. Fails without
    // sending once the status has been collected (the pid may be reused).
    base::Status kill(int signal);
    base::Status kill_group(int signal);

private:
    base::Result<std::optional<int>> try_wait_locked();

    const pid_t pid_;
    mutable std::mutex mutex_;
    std::optional<int> status_;
    UniqueFd in_;
    UniqueFd out_;
    UniqueFd err_;
};

// Starts the child; the error text is the system's (a missing program, a
// working folder that cannot be entered, ...).
base::Result<std::unique_ptr<Child>> spawn(const SpawnOptions& options);

// The exit code of a wait status that reports a normal exit.
std::optional<int> exit_code_of(int wait_status);
// The signal of a wait status that reports a death by signal.
std::optional<int> term_signal_of(int wait_status);

// Opens a regular file for appending, creating it (0666 before the umask)
// and its folder with missing ancestors (0777 before the umask) when
// missing. Never through a symbolic link and never waiting: anything else
// at the path is moved to "<path>.1" first (see open_regular_for_append).
base::Result<UniqueFd> open_for_append(const fs::path& path);

} // namespace kiv::platform::posix
