#pragma once

// The privacy permissions the assistant's features need (camera for the
// guard, microphone, notifications): reading a permission from a command
// argument, asking the system for its state or for access with a bounded
// wait, and opening its pane of the privacy settings.

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/services.h"

namespace kiv::platform {
class Privacy;
}
namespace kiv::platform::ui {
class App;
class Invocation;
} // namespace kiv::platform::ui

namespace kiv::shell {

enum class Permission { camera, microphone, notifications };

// The access words, in the order of their numbers 0 to 4.
enum class Access { granted, denied, restricted, not_determined, unsupported };

// "camera", "microphone", "notifications".
std::string_view permission_argument(Permission permission);
// "Camera", "Microphone", "Notifications".
std::string_view permission_log_name(Permission permission);
// The word sent to the page: "granted", "denied", "restricted",
// "not_determined", "unsupported".
std::string_view access_word(Access access);
// "Granted", "Denied", "Restricted", "NotDetermined", "Unsupported".
std::string_view access_log_name(Access access);

// The system's camera or microphone authorization number as an access word.
Access access_from_media_status(std::int64_t status);
// The system's notification authorization number as an access word.
Access access_from_notification_status(std::int64_t status);

// The address of the permission's pane in the privacy settings.
const std::string& privacy_pane_address(Permission permission);

// Reads a permission from a JSON value: "camera", "microphone" or
// "notifications", or the one-key object form of an enumeration value
// ({"camera": null}). The error is the JSON reader's description.
base::Result<Permission> parse_permission(const nlohmann::json& value);
// Reads the command argument `permission`; the error is the framework's
// missing-key or invalid-argument text naming the command and the key.
base::Result<Permission> parse_permission(const platform::ui::Invocation& call);

struct PermissionWaits {
    // How long the user may take to answer the system's prompt.
    std::chrono::steady_clock::duration prompt = std::chrono::seconds(600);
    // How long the notification settings may take to arrive.
    std::chrono::steady_clock::duration settings = std::chrono::seconds(10);
};

// The notification permission's state, waiting at most `wait` for the
// settings; no answer in time is `unsupported`.
Access notification_status(platform::Privacy& privacy,
                           std::chrono::steady_clock::duration wait = std::chrono::seconds(10));

using PermissionLog = std::function<void(std::string line)>;

// Reads a permission's state; with `request`, asks the system for access
// when the state is not determined yet and waits for the user's answer.
// Blocks for up to the prompt wait: never call it on the main thread. A
// request logs "setup wizard: asked for <permission>: <access>".
Access query_permission(platform::Privacy& privacy, Permission permission, bool request,
                        const PermissionLog& log, PermissionWaits waits = {});
// The same through the app's registered platform::Privacy (`unsupported`
// without one), logging to the app log.
Access query_permission(const Services& services, Permission permission, bool request);

// Opens the permission's pane of the privacy settings; a failure is logged
// as "the privacy settings could not be opened: <error>".
void open_permission_settings(platform::ui::App& app, const Services& services,
                              Permission permission);

} // namespace kiv::shell
