#include "platform/posix/lock_holders.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <sys/stat.h>
#include <sys/sysmacros.h>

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

template <class T>
bool read_number(std::string_view text, int base, T& out) {
    if (text.empty()) {
        return false;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc() && end == text.data() + text.size();
}

} // namespace

std::vector<pid_t> exclusive_flock_holders(std::string_view proc_locks, dev_t device, ino_t inode) {
    // "1: FLOCK  ADVISORY  WRITE 1234 fe:01:5678 0 EOF": the device's major
    // and minor numbers in hexadecimal, the inode in decimal. A waiter's
    // line has "->" before the kind.
    std::vector<pid_t> holders;
    while (!proc_locks.empty()) {
        const std::size_t nl = proc_locks.find('\n');
        std::string_view line = proc_locks.substr(0, nl);
        proc_locks.remove_prefix(nl == std::string_view::npos ? proc_locks.size() : nl + 1);

        (void)next_word(line); // "<n>:"
        if (next_word(line) != "FLOCK") {
            continue;
        }
        (void)next_word(line); // ADVISORY
        if (next_word(line) != "WRITE") {
            continue;
        }
        long long pid = 0;
        if (!read_number(next_word(line), 10, pid) || pid <= 0) {
            continue;
        }
        const std::string_view where = next_word(line);
        const std::size_t first = where.find(':');
        const std::size_t second =
            first == std::string_view::npos ? first : where.find(':', first + 1);
        if (second == std::string_view::npos) {
            continue;
        }
        unsigned int major_number = 0;
        unsigned int minor_number = 0;
        std::uint64_t inode_number = 0;
        if (!read_number(where.substr(0, first), 16, major_number) ||
            !read_number(where.substr(first + 1, second - first - 1), 16, minor_number) ||
            !read_number(where.substr(second + 1), 10, inode_number)) {
            continue;
        }
        if (major_number == major(device) && minor_number == minor(device) &&
            inode_number == static_cast<std::uint64_t>(inode)) {
            holders.push_back(static_cast<pid_t>(pid));
        }
    }
    return holders;
}

base::Result<std::vector<pid_t>> exclusive_flock_holders(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return base::fail(os_error(errno));
    }
    const FileRead list = read_file("/proc/locks");
    if (list.outcome != ReadOutcome::ok) {
        return base::fail("/proc/locks could not be read: " + (list.outcome == ReadOutcome::missing
                                                                   ? std::string("it is missing")
                                                                   : list.error));
    }
    return exclusive_flock_holders(list.bytes, st.st_dev, st.st_ino);
}

} // namespace kiv::platform::posix
