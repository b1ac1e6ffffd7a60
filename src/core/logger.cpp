/*
 * Turns each text into one timestamped, escaped line, appends it to the log file and echoes it to
 * standard error. The file is opened and closed again for each line, so no descriptor outlives a
 * rotation. Public calls that touch shared state take the mutex, and the methods ending in _locked
 * rely on the caller holding it.
 */
#include "core/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/utf8.h"
#include "platform/posix/files.h"
#include "platform/posix/local_time.h"

namespace kiv::core {

namespace {

// A write may take only part of the bytes, so the loop goes on from where the last one ended. An
// interrupted write is repeated; any other error drops the rest silently.
void write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

std::filesystem::path rotated_log_path(const std::filesystem::path& log_path) {
    std::filesystem::path p = log_path;
    p += ".1";
    return p;
}

Logger::Logger(std::filesystem::path path, std::uint64_t max_bytes)
    : path_(std::move(path)), max_bytes_(max_bytes) {}

std::filesystem::path Logger::rotated_path() const {
    return rotated_log_path(path_);
}

void Logger::set_wall_clock(WallClock clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

void Logger::log_line(std::string text) {
    log_text(text);
}

void Logger::log_text(std::string_view text) {
    std::lock_guard lock(mutex_);
    write_locked(text);
}

// The mutex is not recursive, so a reader must not log through this same Logger.
void Logger::with_lock(const std::function<void()>& reader) {
    std::lock_guard lock(mutex_);
    reader();
}

std::string escape_log_text(std::string_view text) {
    const bool plain =
        std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
    // Bytes from 0x80 up fail the test above whether char is signed or not, so only printable
    // ASCII takes this short way.
    if (plain) {
        return std::string(text);
    }
    const std::string valid = base::utf8_lossy(text);
    std::string out;
    out.reserve(valid.size() + 8);
    char hex[16];
    std::size_t i = 0;
    while (i < valid.size()) {
        const auto c = static_cast<unsigned char>(valid[i]);
        if (c < 0x80) {
            if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c == '\t') {
                out += "\\t";
            } else if (c < 0x20 || c == 0x7F) {
                std::snprintf(hex, sizeof hex, "\\x%02X", c);
                out += hex;
            } else {
                out.push_back(static_cast<char>(c));
            }
            ++i;
            continue;
        }
        // The text is valid UTF-8 by now, so a lead byte has its continuation bytes and the reads
        // at i + 1 and i + 2 stay inside the string.
        const std::size_t n = base::utf8_sequence_length(std::string_view(valid).substr(i));
        char32_t cp = 0;
        if (n == 2) {
            cp = (c & 0x1Fu) << 6 | (static_cast<unsigned char>(valid[i + 1]) & 0x3Fu);
        } else if (n == 3) {
            cp = (c & 0x0Fu) << 12 | (static_cast<unsigned char>(valid[i + 1]) & 0x3Fu) << 6 |
                 (static_cast<unsigned char>(valid[i + 2]) & 0x3Fu);
        }
        const bool hidden = (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E ||
                            cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) ||
                            (cp >= 0x2066 && cp <= 0x2069);
        if (hidden) {
            std::snprintf(hex, sizeof hex, "\\u{%04X}", static_cast<unsigned>(cp));
            out += hex;
        } else {
            out.append(valid, i, n);
        }
        i += n;
    }
    return out;
}

void Logger::report_locked(std::string problem) {
    if (problem == last_problem_) {
        return;
    }
    last_problem_ = std::move(problem);
    if (!last_problem_.empty()) {
        const std::string line = "kiv-app: " + last_problem_ + "\n";
        write_all(STDERR_FILENO, line);
    }
}

// Returns a descriptor the caller must close, or -1 when the line can go to standard error only.
int Logger::open_file_locked() {
    (void)platform::posix::create_dirs(path_.parent_path(), 0700);
    const std::string shown = base::utf8_lossy(path_.native());
    // A second round after rotating a full log.
    for (int round = 0; round < 2; ++round) {
        // A link, FIFO, socket, device or folder at the path is not the log,
        // and the lines must not go through it. Moving it keeps it for
        // whoever wants to look and frees the name.
        platform::posix::AppendOpen opened =
            platform::posix::open_regular_for_append(path_, rotated_path());
        if (!opened.moved_aside.empty()) {
            // Forgetting the last problem first makes each move get reported, even when the
            // message is the same as before.
            last_problem_.clear();
            report_locked(shown + " " + opened.moved_aside + "; moved to " +
                          base::utf8_lossy(rotated_path().native()));
        }
        if (!opened.fd) {
            report_locked(shown + " " + opened.error + "; lines go to standard error only");
            return -1;
        }
        // The size is checked before the line is added, so the file may pass the cap by one line:
        // at 262143 of 262144 bytes it still takes a whole one.
        if (opened.size < max_bytes_) {
            return opened.fd.release();
        }
        // The rename replaces an earlier rotated file, and the second round then starts a new log.
        // If the rename fails, that round finds the file still full and the result is -1.
        opened.fd.reset();
        (void)::rename(path_.c_str(), rotated_path().c_str());
    }
    return -1;
}

void Logger::write_locked(std::string_view text) {
    const std::int64_t now = clock_ ? clock_() : static_cast<std::int64_t>(std::time(nullptr));
    std::string line =
        platform::posix::local_timestamp(static_cast<std::time_t>(now < 0 ? 0 : now));
    line.push_back(' ');
    line.append(escape_log_text(text));
    line.push_back('\n');

    const int fd = open_file_locked();
    if (fd >= 0) {
        write_all(fd, line);
        ::close(fd);
        // An opened file ends the problem, so the same one is reported again if it comes back.
        last_problem_.clear();
    }

    std::string echo = "kiv-app: ";
    echo.append(line);
    write_all(STDERR_FILENO, echo);
}

} // namespace kiv::core
