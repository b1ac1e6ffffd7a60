#include "commands/log_tail.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <sys/stat.h>

#include "base/utf8.h"
#include "platform/posix/unique_fd.h"

namespace kiv::commands {

namespace {

// Keeps the last `count` lines seen.
class Tail {
public:
    explicit Tail(std::size_t count) : count_(count) {}

    // False when the line cannot be read, which ends the reading. `ended`:
    // the line had its line feed, so a carriage return before it goes too.
    bool add(std::string_view line, bool ended) {
        if (ended && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (!base::is_valid_utf8(line)) {
            return false;
        }
        if (count_ == 0) {
            return true;
        }
        if (lines_.size() == count_) {
            lines_.pop_front();
        }
        lines_.emplace_back(line);
        return true;
    }

    std::vector<std::string> take() {
        return std::vector<std::string>(std::make_move_iterator(lines_.begin()),
                                        std::make_move_iterator(lines_.end()));
    }

private:
    std::size_t count_;
    std::deque<std::string> lines_;
};

} // namespace

std::vector<std::string> read_tail_lines(const std::filesystem::path& path, std::size_t count) {
    // The logger moves anything but a regular file away from this path;
    // until it has, whatever is there is not read (nor waited on).
    platform::posix::UniqueFd fd(
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    Tail tail(count);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return tail.take();
    }
    std::string pending; // the line read so far
    char buffer[8192];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return tail.take(); // the line under way cannot be read
        }
        if (n == 0) {
            break;
        }
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            const std::size_t nl = chunk.find('\n');
            if (nl == std::string_view::npos) {
                pending.append(chunk);
                break;
            }
            pending.append(chunk.substr(0, nl));
            chunk.remove_prefix(nl + 1);
            if (!tail.add(pending, true)) {
                return tail.take();
            }
            pending.clear();
        }
    }
    if (!pending.empty()) {
        (void)tail.add(pending, false);
    }
    return tail.take();
}

std::vector<std::string> read_log_tail(core::Logger& logger, std::size_t count) {
    std::vector<std::string> lines;
    logger.with_lock([&] { lines = read_tail_lines(logger.path(), count); });
    return lines;
}

} // namespace kiv::commands
