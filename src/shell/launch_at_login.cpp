#include "shell/launch_at_login.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <system_error>
#include <vector>

#include "base/utf8.h"
#include "core/ticker.h"
#include "platform/login_items.h"

namespace kiv::shell {

namespace fs = std::filesystem;

namespace {

// The path's names from the root down, without the empty name a trailing
// "/" leaves; none for a relative path.
std::optional<std::vector<std::string>> components(const fs::path& path) {
    if (!path.is_absolute()) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (const fs::path& part : path.relative_path()) {
        if (!part.empty()) {
            names.push_back(part.string());
        }
    }
    return names;
}

// Whether `path` lies below `root`, compared name by name as written.
bool lies_below(const std::vector<std::string>& path, const std::vector<std::string>& root) {
    if (path.size() <= root.size()) {
        return false;
    }
    for (std::size_t i = 0; i < root.size(); ++i) {
        if (path[i] != root[i]) {
            return false;
        }
    }
    return true;
}

// Adds the folder's names as written and, where a link leads elsewhere,
// as resolved: the running program's path comes resolved from the kernel,
// so where /home links to /var/home a copy installed in ~/.local runs from
// /var/home/<user>/.local. A relative folder names no place and is left out.
void add_root(std::vector<std::vector<std::string>>& roots, const fs::path& folder) {
    auto written = components(folder);
    if (!written) {
        return;
    }
    roots.push_back(*written);
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(folder, ec);
    if (ec) {
        return;
    }
    if (auto names = components(resolved); names && !names->empty() && *names != *written) {
        roots.push_back(std::move(*names));
    }
}

} // namespace

LaunchLocation current_launch_location() {
    LaunchLocation location;
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        location.executable = base::fail(ec.message());
    } else {
        struct stat st {};
        // A program file removed or replaced (by an upgrade) while the app
        // runs has no links left: an entry written now would start nothing.
        if (::stat("/proc/self/exe", &st) == 0 && st.st_nlink == 0) {
            location.executable = base::fail("this copy of kiv was removed or replaced after it "
                                             "started (" +
                                             self.string() + "); quit it and open kiv again.");
        } else {
            location.executable = self;
        }
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && base::is_valid_utf8(home)) {
        location.home = home;
    }
    return location;
}

// There are no app bundles and no Applications folder here. What the
// check guards against is the same as with a bundle: a login entry that
// names a copy run from a download, a build folder or a temporary mount
// (an AppImage), which the next login may no longer find. So the program
// must lie in one of the places that installed software lives in: /usr
// (packages, /usr/local), /opt, or the user's own ~/.local.
std::optional<std::string> launch_location_problem(const LaunchLocation& location) {
    if (!location.executable) {
        return location.executable.error();
    }
    const fs::path& executable = *location.executable;
    std::vector<std::vector<std::string>> roots;
    add_root(roots, "/usr");
    add_root(roots, "/opt");
    if (location.home) {
        add_root(roots, fs::path(*location.home) / ".local");
    }
    auto names = components(executable);
    bool installed = false;
    if (names) {
        bool plain = true;
        for (const std::string& name : *names) {
            plain = plain && name != "." && name != "..";
        }
        for (const auto& root : roots) {
            installed = installed || (plain && lies_below(*names, root));
        }
    }
    if (installed) {
        return std::nullopt;
    }
    return "Launch at login needs kiv installed in /usr, /opt or ~/.local; this copy runs from " +
           executable.string() + ". Quit it, install kiv there and open that one.";
}

std::string_view login_status_name(core::LoginStatus status) {
    switch (status) {
    case core::LoginStatus::enabled:
        return "Enabled";
    case core::LoginStatus::not_registered:
        return "NotRegistered";
    case core::LoginStatus::requires_approval:
        return "RequiresApproval";
    case core::LoginStatus::not_found:
        return "NotFound";
    case core::LoginStatus::unsupported:
        return "Unsupported";
    }
    return "NotFound";
}

base::Result<core::LoginStatus> set_launch_at_login(core::Core& core, platform::LoginItems& items,
                                                    bool enabled,
                                                    const LaunchLocationProbe& probe) {
    namespace s = platform::login_item_status;
    std::optional<core::LoginStatus> result;
    std::optional<std::string> failure;

    if (enabled) {
        failure = launch_location_problem(probe ? probe() : current_launch_location());
    }
    if (!failure) {
        const std::int64_t current = items.status();
        std::optional<base::Status> call;
        if (enabled) {
            if (current == s::enabled) {
                result = core::LoginStatus::enabled;
            } else if (current == s::requires_approval) {
                result = core::LoginStatus::requires_approval;
            } else {
                call = items.register_item();
            }
        } else {
            if (current == s::enabled || current == s::requires_approval) {
                call = items.unregister_item();
            } else if (current == s::not_registered) {
                result = core::LoginStatus::not_registered;
            } else {
                result = core::LoginStatus::not_found;
            }
        }
        if (call) {
            if (*call) {
                result = core::login_status_from_system(items.status());
            } else {
                failure = call->error();
            }
        }
    }

    const char* word = enabled ? "on" : "off";
    auto login = core.login.lock();
    if (result) {
        login->status = *result;
        login->problem.reset();
        core.log("launch at login " + std::string(word) +
                 " (login item: " + std::string(login_status_name(*result)) + ")");
        return *result;
    }
    login->status = core::login_status_from_system(items.status());
    login->problem = *failure;
    core.log("launch at login could not be turned " + std::string(word) + ": " + *failure);
    return base::fail(*failure);
}

} // namespace kiv::shell
