#include "commands/log_tail.h"

#include <deque>
#include <string_view>

#include "base/utf8.h"
#include "platform/posix/files.h"

namespace kiv::commands {

namespace {

namespace posix = platform::posix;

// The window and the byte before it, which tells whether the window's
// first line is whole.
posix::FileRead read_window(const std::filesystem::path& path, std::uint64_t window) {
    return posix::read_file_tail(path, window + 1);
}

// The last `count` lines of a tail read by read_window.
std::vector<std::string> tail_lines(const posix::FileRead& read, std::size_t count) {
    if (read.outcome != posix::ReadOutcome::ok) {
        return {};
    }
    std::string_view rest = read.bytes;
    if (read.offset > 0) {
        // The file goes on before the window: up to its first line feed is
        // the end of a line whose start was not read.
        const std::size_t nl = rest.find('\n');
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
    std::deque<std::string_view> lines;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        // Only a line that had its line feed loses a carriage return.
        if (nl != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        // A line that cannot be read ends the reading.
        if (!base::is_valid_utf8(line)) {
            break;
        }
        if (count == 0) {
            continue;
        }
        if (lines.size() == count) {
            lines.pop_front();
        }
        lines.push_back(line);
    }
    return std::vector<std::string>(lines.begin(), lines.end());
}

} // namespace

std::vector<std::string> read_tail_lines(const std::filesystem::path& path, std::size_t count,
                                         std::uint64_t window) {
    return tail_lines(read_window(path, window), count);
}

std::vector<std::string> read_log_tail(core::Logger& logger, std::size_t count) {
    posix::FileRead read;
    // Held for the read alone: every thread that logs waits meanwhile.
    logger.with_lock([&] { read = read_window(logger.path(), log_tail_window); });
    return tail_lines(read, count);
}

} // namespace kiv::commands
