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

// Opens `path` to read without waiting on a FIFO or device and checks that
// it is a regular file; when it cannot be read, `r` says why and the
// descriptor is invalid.
UniqueFd open_regular(const fs::path& path, int flags, FileRead& r, struct stat& st) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | flags));
    if (!fd) {
        if (errno == ENOENT) {
            r.outcome = ReadOutcome::missing;
        } else {
            // A socket cannot be opened at all, nor a link where links are
            // refused; say what it is, not the errno.
            const bool refused = errno == ENXIO || (errno == ELOOP && (flags & O_NOFOLLOW) != 0);
            r = read_failed(refused ? "not a regular file" : os_error(errno));
        }
        return fd;
    }
    if (::fstat(fd.get(), &st) != 0) {
        r = read_failed(os_error(errno));
        fd.reset();
    } else if (!S_ISREG(st.st_mode)) {
        r = read_failed("not a regular file");
        fd.reset();
    }
    return fd;
}

// Appends what `fd` gives from where it stands, up to `limit` bytes in
// all; 0, or the errno of a failed read.
int read_up_to(int fd, std::uint64_t limit, std::string& out) {
    char buf[65536];
    while (out.size() < limit) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit - out.size()));
        const ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return 0;
}

} // namespace

FileRead read_file(const fs::path& path, std::uint64_t max_bytes) {
    FileRead r;
    struct stat st {};
    const UniqueFd fd = open_regular(path, 0, r, st);
    if (!fd) {
        return r;
    }
    if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        return read_failed(larger_than(max_bytes));
    }
    // Files under /proc report no size; the cap holds while reading too.
    // One byte past the cap is enough to know it was passed.
    const std::uint64_t limit = max_bytes == UINT64_MAX ? max_bytes : max_bytes + 1;
    if (const int err = read_up_to(fd.get(), limit, r.bytes); err != 0) {
        return read_failed(os_error(err));
    }
    if (r.bytes.size() > max_bytes) {
        return read_failed(larger_than(max_bytes));
    }
    r.outcome = ReadOutcome::ok;
    return r;
}

FileRead read_file_tail(const fs::path& path, std::uint64_t max_bytes) {
    FileRead r;
    struct stat st {};
    const UniqueFd fd = open_regular(path, O_NOFOLLOW, r, st);
    if (!fd) {
        return r;
    }
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    r.offset = size > max_bytes ? size - max_bytes : 0;
    if (::lseek(fd.get(), static_cast<off_t>(r.offset), SEEK_SET) < 0) {
        return read_failed(os_error(errno));
    }
    // What was added since the size was taken is not part of this tail.
    if (const int err = read_up_to(fd.get(), max_bytes, r.bytes); err != 0) {
        return read_failed(os_error(err));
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

namespace {

// Frees the temporary name of a save. A leftover file, or a link someone
// planted, goes: only a file made here and now is written, so nothing
// outside is overwritten or chmod-ed. A folder there is not the app's to
// delete, yet it would fail every save from now on: it moves aside to
// "<tmp>.bad", whole.
base::Status clear_temporary(const fs::path& tmp) {
    if (::unlink(tmp.c_str()) == 0 || errno == ENOENT) {
        return {};
    }
    const int err = errno;
    struct stat st {};
    if (::lstat(tmp.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return base::fail(os_error(err));
    }
    const fs::path aside = with_suffix(tmp, ".bad");
    if (::rename(tmp.c_str(), aside.c_str()) != 0) {
        return base::fail(tmp.string() + " is a folder and could not be moved aside to " +
                          aside.string() + ": " + os_error(errno));
    }
    return {};
}

} // namespace

base::Status write_file_atomically(const fs::path& path, std::string_view bytes, unsigned mode) {
    if (base::Status st = create_dirs(path.parent_path(), 0700); !st) {
        return st;
    }
    const fs::path tmp = with_suffix(path, ".tmp");
    if (base::Status cleared = clear_temporary(tmp); !cleared) {
        return cleared;
    }
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
        return base::fail(os_error(errno));
    }
    // From here the temporary file is this save's own: a save that fails
    // removes it, so a full disk is not kept full by a half-written copy.
    const auto failed = [&](int err) {
        fd.reset();
        ::unlink(tmp.c_str());
        return base::fail(os_error(err));
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return failed(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    while (::fsync(fd.get()) != 0) {
        if (errno != EINTR) {
            return failed(errno);
        }
    }
    if (::close(fd.release()) != 0 && errno != EINTR) {
        return failed(errno);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        return failed(errno);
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
