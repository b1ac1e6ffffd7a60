#include "platform/posix/lock_holders.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "platform/posix/files.h"

namespace kiv::platform::posix {

namespace {

std::string_view next_word(std::string_view& line) {
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    const std::size_t end = std::min(line.find_first_of(" \t"), line.size());
    std::string_view word = line.substr(0, end);
    line.remove_prefix(end);
    return word;
}

// A number of digits only, as /proc names descriptors.
bool is_descriptor_name(std::string_view name) {
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

bool fdinfo_shows_exclusive_flock(std::string_view fdinfo) {
    // "lock:\t1: FLOCK  ADVISORY  WRITE 1234 fe:01:5678 0 EOF", one line for
    // each lock held through this descriptor's open file. The device and
    // pid on it are /proc/locks's, and mean nothing here.
    while (!fdinfo.empty()) {
        const std::size_t nl = fdinfo.find('\n');
        std::string_view line = fdinfo.substr(0, nl);
        fdinfo.remove_prefix(nl == std::string_view::npos ? fdinfo.size() : nl + 1);

        if (next_word(line) != "lock:") {
            continue;
        }
        (void)next_word(line); // "<n>:"
        if (next_word(line) != "FLOCK") {
            continue;
        }
        (void)next_word(line); // ADVISORY
        if (next_word(line) == "WRITE") {
            return true;
        }
    }
    return false;
}

base::Result<bool> holds_exclusive_flock(pid_t pid, int fd) {
    if (pid <= 0) {
        return false;
    }
    struct stat lock {};
    if (::fstat(fd, &lock) != 0) {
        return base::fail(os_error(errno));
    }
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir((proc + "/fd").c_str()), ::closedir);
    if (!fds) {
        // No such process, or one that has ended and not been reaped yet.
        if (errno == ENOENT || errno == ESRCH) {
            return false;
        }
        return base::fail(proc + "/fd could not be read: " + os_error(errno));
    }
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(fds.get());
        if (entry == nullptr) {
            break;
        }
        const std::string_view name = entry->d_name;
        if (!is_descriptor_name(name)) {
            continue;
        }
        // stat() through the link reaches the open file itself, whatever
        // its path has become, without opening it.
        struct stat st {};
        if (::stat((proc + "/fd/" + std::string(name)).c_str(), &st) != 0 ||
            st.st_dev != lock.st_dev || st.st_ino != lock.st_ino) {
            continue;
        }
        const FileRead info = read_file(proc + "/fdinfo/" + std::string(name));
        if (info.outcome == ReadOutcome::ok && fdinfo_shows_exclusive_flock(info.bytes)) {
            return true;
        }
    }
    if (errno != 0 && errno != ENOENT && errno != ESRCH) {
        return base::fail(proc + "/fd could not be read: " + os_error(errno));
    }
    return false;
}

} // namespace kiv::platform::posix
