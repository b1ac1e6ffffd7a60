/*
 * Finds the app's folders from environment variables looked up through `env_`, which a caller can
 * replace. The data and log folders share `xdg_base`, which asks for the home folder only when its
 * variable is unusable, so a missing home fails them only then. No folder is created here.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/posix/files.h"

namespace kiv::platform::ui {

std::optional<std::string> Paths::process_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

base::Result<fs::path> Paths::home_dir() const {
    if (auto home = env_("HOME"); home && !home->empty()) {
        return fs::path(*home);
    }
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    // Returns 0 with `found` null when the user has no entry, so `err` picks the reason; the
    // strings of `entry` lie in `buf`, which must outlive their use.
    int err = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found);
    if (found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] == '\0') {
        std::string reason = err != 0 ? posix::os_error(err) : "the user has no entry";
        return base::fail("the home folder could not be found: " + reason);
    }
    return fs::path(entry.pw_dir);
}

base::Result<fs::path> Paths::xdg_base(const char* variable, const char* fallback) const {
    if (auto value = env_(variable); value && !value->empty() && (*value)[0] == '/') {
        return fs::path(*value);
    }
    KIV_TRY_LET(home, home_dir());
    return *home / fallback;
}

base::Result<fs::path> Paths::app_data_dir() const {
    KIV_TRY_LET(base, xdg_base("XDG_DATA_HOME", ".local/share"));
    return *base / identifier_;
}

base::Result<fs::path> Paths::app_log_dir() const {
    KIV_TRY_LET(base, xdg_base("XDG_STATE_HOME", ".local/state"));
    return *base / identifier_ / "logs";
}

} // namespace kiv::platform::ui
