#include "core/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <sys/stat.h>

#include "platform/posix/local_time.h"

namespace kiv::core {

namespace {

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

void Logger::with_lock(const std::function<void()>& reader) {
    std::lock_guard lock(mutex_);
    reader();
}

void Logger::write_locked(std::string_view text) {
    std::error_code ec;
    std::filesystem::create_directories(path_.parent_path(), ec);

    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= max_bytes_) {
        (void)::rename(path_.c_str(), rotated_path().c_str());
    }

    const std::int64_t now = clock_ ? clock_() : static_cast<std::int64_t>(std::time(nullptr));
    std::string line =
        platform::posix::local_timestamp(static_cast<std::time_t>(now < 0 ? 0 : now));
    line.push_back(' ');
    line.append(text);
    line.push_back('\n');

    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
        write_all(fd, line);
        ::close(fd);
    }

    std::string echo = "kiv-app: ";
    echo.append(line);
    write_all(STDERR_FILENO, echo);
}

} // namespace kiv::core
