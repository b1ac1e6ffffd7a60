#include "platform/posix/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/stat.h>
#include <vector>

#include "platform/posix/unique_fd.h"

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

namespace {

FileRead read_failed(std::string error) {
    FileRead r;
    r.outcome = ReadOutcome::failed;
    r.error = std::move(error);
    return r;
}

std::string larger_than(std::uint64_t max_bytes) {
    return "larger than " + std::to_string(max_bytes) + " bytes";
}

} // namespace

FileRead read_file(const fs::path& path, std::uint64_t max_bytes) {
    FileRead r;
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        if (errno == ENOENT) {
            r.outcome = ReadOutcome::missing;
            return r;
        }
        // A socket cannot be opened at all; say what it is, not the errno.
        return read_failed(errno == ENXIO ? "not a regular file" : os_error(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return read_failed(os_error(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return read_failed("not a regular file");
    }
    if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        return read_failed(larger_than(max_bytes));
    }
    // Files under /proc report no size; the cap holds while reading too.
    char buf[65536];
    while (true) {
        // One byte past the cap is enough to know it was passed.
        const std::uint64_t left = max_bytes - r.bytes.size();
        const std::uint64_t room = left == UINT64_MAX ? left : left + 1;
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, room));
        const ssize_t n = ::read(fd.get(), buf, want);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return read_failed(os_error(errno));
        }
        if (n == 0) {
            break;
        }
        if (r.bytes.size() + static_cast<std::size_t>(n) > max_bytes) {
            return read_failed(larger_than(max_bytes));
        }
        r.bytes.append(buf, static_cast<std::size_t>(n));
    }
    r.outcome = ReadOutcome::ok;
    return r;
}

AppendOpen open_regular_for_append(const fs::path& path, const fs::path& aside, unsigned mode) {
    AppendOpen r;
    // A second round for what moving aside made room for; a third only
    // when something was planted there again in between.
    for (int round = 0; round < 3; ++round) {
        r.fd.reset(
            ::open(path.c_str(),
                   O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                   static_cast<mode_t>(mode)));
        const int open_errno = errno;
        struct stat st {};
        if (r.fd && ::fstat(r.fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
            r.size = static_cast<std::uint64_t>(st.st_size);
            return r;
        }
        if (!r.fd && open_errno != ELOOP && open_errno != EISDIR && open_errno != ENXIO) {
            r.error = "could not be opened: " + os_error(open_errno);
            return r;
        }
        const std::string what =
            !r.fd && open_errno == ELOOP ? "is a symbolic link" : "is not a regular file";
        r.fd.reset();
        if (::rename(path.c_str(), aside.c_str()) != 0) {
            r.error = what + " and could not be moved aside (" + os_error(errno) + ")";
            return r;
        }
        r.moved_aside = what;
    }
    r.error = r.moved_aside + " again after it was moved aside";
    return r;
}

base::Status create_dirs(const fs::path& dir, unsigned mode) {
    if (dir.empty()) {
        return {};
    }
    // The missing ancestors, innermost first.
    std::vector<fs::path> missing;
    for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            break;
        }
        missing.push_back(p);
        if (p == p.parent_path()) {
            break;
        }
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
            return base::fail(os_error(errno));
        }
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        return base::fail(os_error(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        return base::fail(os_error(ENOTDIR));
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
    if (base::Status st = create_dirs(path.parent_path(), 0700); !st) {
        return st;
    }
    const fs::path tmp = with_suffix(path, ".tmp");
    // A leftover, or a link someone planted, goes first: only a file made
    // here and now is written, so nothing outside is overwritten or chmod-ed.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
        return base::fail(os_error(errno));
    }
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        return base::fail(os_error(errno));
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
