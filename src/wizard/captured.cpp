#include "wizard/captured.h"

#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"
#include "hub/command_spec.h"
#include "platform/posix/spawn.h"
#include "platform/posix/threads.h"

namespace kiv::wizard {

namespace posix = platform::posix;

namespace {

using SteadyClock = std::chrono::steady_clock;

// The one message from the capture thread to the waiting caller. The
// thread's end without a message also wakes the caller.
class CaptureChannel {
public:
    void send(base::Result<posix::CapturedRun> message) {
        std::lock_guard lock(mutex_);
        if (!message_ && !closed_) {
            message_.emplace(std::move(message));
        }
        changed_.notify_all();
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }
    // The message, or none when the deadline passed or the sender ended
    // without one.
    std::optional<base::Result<posix::CapturedRun>>
    receive(std::optional<SteadyClock::time_point> deadline) {
        std::unique_lock lock(mutex_);
        const auto arrived = [this] {
            return message_.has_value() || closed_;
        };
        if (deadline) {
            changed_.wait_until(lock, *deadline, arrived);
        } else {
            changed_.wait(lock, arrived);
        }
        if (!message_) {
            return std::nullopt;
        }
        auto message = std::move(*message_);
        message_.reset();
        return message;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<base::Result<posix::CapturedRun>> message_;
    bool closed_ = false;
};

// Closes the channel when the capture thread's body ends, however it ends.
struct CloseOnExit {
    std::shared_ptr<CaptureChannel> channel;
    ~CloseOnExit() { channel->close(); }
};

// The deadline `limit` from now, or none when it cannot be represented.
std::optional<SteadyClock::time_point> deadline_after(std::chrono::nanoseconds limit) {
    const auto now = SteadyClock::now();
    const auto room = SteadyClock::time_point::max() - now;
    if (limit >= std::chrono::duration_cast<std::chrono::nanoseconds>(room)) {
        return std::nullopt;
    }
    return now + std::chrono::duration_cast<SteadyClock::duration>(limit);
}

// The text after its first line feed is dropped, and one carriage return
// before it; then the line is trimmed.
std::string first_line(const std::string& text) {
    std::string_view line = text;
    if (const auto nl = line.find('\n'); nl != std::string_view::npos) {
        line = line.substr(0, nl);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
    }
    return std::string(base::trim_unicode(line));
}

std::optional<std::string> last_nonblank_line(const std::string& text) {
    const std::vector<std::string_view> lines = base::split_lines(text);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const std::string_view line = base::trim_unicode(*it);
        if (!line.empty()) {
            return std::string(line);
        }
    }
    return std::nullopt;
}

bool is_regular_file_at(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

bool CapturedOutput::success() const {
    return exit_code() == 0;
}

std::optional<int> CapturedOutput::exit_code() const {
    return posix::exit_code_of(status);
}

std::optional<int> CapturedOutput::signal() const {
    return posix::term_signal_of(status);
}

base::Result<CapturedOutput> run_captured(const core::CommandSpec& spec,
                                          std::chrono::nanoseconds limit) {
    const std::string command = hub::command_line_text(spec);
    posix::SpawnOptions options = hub::command_from_spec(spec);
    options.in = posix::Stdio::null_device();
    options.out = posix::Stdio::piped();
    options.err = posix::Stdio::piped();
    options.new_process_group = true;

    auto spawned = posix::spawn(options);
    if (!spawned) {
        return base::fail("`" + command + "` could not start: " + spawned.error());
    }
    std::shared_ptr<posix::Child> child = std::move(*spawned);

    auto channel = std::make_shared<CaptureChannel>();
    base::Status started = posix::spawn_named_thread(captured_thread_name, [child, channel] {
        CloseOnExit closer{channel};
        channel->send(posix::capture_output(*child, child->take_stdout(), child->take_stderr(),
                                            posix::CaptureEnd::end_of_output, std::nullopt));
    });
    if (!started) {
        // The child is left to run; its Child handle reaps it if it has
        // ended when the last reference goes.
        return base::fail("the check could not run: " + started.error());
    }

    auto message = channel->receive(deadline_after(limit));
    if (message) {
        if (!*message) {
            return base::fail("`" + command + "` failed: " + message->error());
        }
        posix::CapturedRun& run = **message;
        return CapturedOutput{run.status, std::move(run.out), std::move(run.err)};
    }

    // Killing the whole group also ends what the probe started, which
    // closes the pipes and lets the capture thread finish. Once the thread
    // has reaped the child the kill is refused: its id may be reused.
    (void)child->kill_group(SIGKILL);
    (void)channel->receive(SteadyClock::now() + std::chrono::seconds(1));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return base::fail("`" + command + "` did not finish within " + std::to_string(seconds) + " s.");
}

base::Result<std::string> parse_core_version(const CapturedOutput& output) {
    static constexpr std::string_view prefix = "kiv-core ";
    const std::string line = first_line(base::utf8_lossy(output.out));
    if (output.success() && line.size() >= prefix.size() && line.starts_with(prefix)) {
        return line;
    }
    return base::fail(last_nonblank_line(base::utf8_lossy(output.err)).value_or(line));
}

std::optional<fs::path> venv_python(const fs::path& checkout,
                                    const std::optional<fs::path>& saved) {
    fs::path candidate = checkout / ".venv" / "bin" / "python";
    if (is_regular_file_at(candidate)) {
        return candidate;
    }
    if (saved && !saved->empty() && is_regular_file_at(*saved)) {
        return *saved;
    }
    return std::nullopt;
}

} // namespace kiv::wizard
