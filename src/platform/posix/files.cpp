#include "platform/posix/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace kiv::platform::posix {

std::string os_error(int err) {
    char buf[256];
    const char* text = strerror_r(err, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(err) + ")";
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
    fs::path out = path;
    out += std::string(suffix);
    return out;
}

FileRead read_file(const fs::path& path) {
    FileRead r;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            r.outcome = ReadOutcome::missing;
        } else {
            r.outcome = ReadOutcome::failed;
            r.error = os_error(errno);
        }
        return r;
    }
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            r.outcome = ReadOutcome::failed;
            r.error = os_error(errno);
            ::close(fd);
            r.bytes.clear();
            return r;
        }
        if (n == 0) {
            break;
        }
        r.bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    r.outcome = ReadOutcome::ok;
    return r;
}

base::Status create_dirs(const fs::path& dir) {
    if (dir.empty()) {
        return {};
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        return base::fail(os_error(ec.value()));
    }
    return {};
}

base::Status rename_path(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return base::fail(os_error(errno));
    }
    return {};
}

base::Status write_file_atomically(const fs::path& path, std::string_view bytes, unsigned mode) {
    if (base::Status st = create_dirs(path.parent_path()); !st) {
        return st;
    }
    const fs::path tmp = with_suffix(path, ".tmp");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        return base::fail(os_error(errno));
    }
    // A ".tmp" left by an earlier run may carry looser permissions than asked.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & 07777 & ~mode) != 0) {
        if (::fchmod(fd, st.st_mode & 07777 & mode) != 0) {
            const int err = errno;
            ::close(fd);
            return base::fail(os_error(err));
        }
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int err = errno;
            ::close(fd);
            return base::fail(os_error(err));
        }
        done += static_cast<std::size_t>(n);
    }
    while (::fsync(fd) != 0) {
        if (errno != EINTR) {
            const int err = errno;
            ::close(fd);
            return base::fail(os_error(err));
        }
    }
    if (::close(fd) != 0 && errno != EINTR) {
        return base::fail(os_error(errno));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        return base::fail(os_error(errno));
    }
    // Make the rename itself durable.
    int dfd = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                     O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

} // namespace kiv::platform::posix
