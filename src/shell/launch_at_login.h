#pragma once

// Turning the app's login item on or off, with a clear refusal when the
// running copy is not one the session could start at login.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/core.h"

namespace kiv::platform {
class LoginItems;
}

namespace kiv::shell {

// Where the running copy lives, as the location check sees it.
struct LaunchLocation {
    // The running program's file, or why it cannot be found.
    base::Result<std::filesystem::path> executable = base::fail("unknown");
    // HOME, when it is set and valid text.
    std::optional<std::string> home;
};

// The running program (/proc/self/exe) and HOME.
LaunchLocation current_launch_location();

// Why the copy at `location` cannot be started at login, or none. The
// install folders count as written and as their links resolve.
std::optional<std::string> launch_location_problem(const LaunchLocation& location);

// "Enabled", "NotRegistered", "RequiresApproval", "NotFound", "Unsupported".
std::string_view login_status_name(core::LoginStatus status);

using LaunchLocationProbe = std::function<LaunchLocation()>;

// Turns the login item on or off and records the outcome in the Core's
// login state (status and problem) with its log line. Returns the new
// status or the failure text. Turning it on first checks the location
// (`probe` is asked only then).
base::Result<core::LoginStatus>
set_launch_at_login(core::Core& core, platform::LoginItems& items, bool enabled,
                    const LaunchLocationProbe& probe = current_launch_location);

} // namespace kiv::shell
