#pragma once

// The system's privacy permissions for the app: camera and microphone
// access, and notifications. Holds no state of its own; tests put a
// scripted one in its place.

#include <cstdint>
#include <string>

#include "base/result.h"
#include "platform/unique_function.h"

namespace kiv::platform {

enum class MediaType { video, audio };

// The system's numbers for camera and microphone access, as
// media_authorization_status() reports them.
namespace media_authorization {
inline constexpr std::int64_t not_determined = 0;
inline constexpr std::int64_t restricted = 1;
inline constexpr std::int64_t denied = 2;
inline constexpr std::int64_t authorized = 3;
} // namespace media_authorization

// The system's numbers for the notification permission.
namespace notification_authorization {
inline constexpr std::int64_t not_determined = 0;
inline constexpr std::int64_t denied = 1;
inline constexpr std::int64_t authorized = 2;
inline constexpr std::int64_t provisional = 3;
inline constexpr std::int64_t ephemeral = 4;
} // namespace notification_authorization

// The options of a notification request: badge, sound and alert.
namespace notification_options {
inline constexpr std::int64_t badge = 1;
inline constexpr std::int64_t sound = 2;
inline constexpr std::int64_t alert = 4;
} // namespace notification_options

// What a system without such a permission answers; any number outside the
// tables above means the same to callers.
inline constexpr std::int64_t no_such_permission = -1;

class Privacy {
public:
    virtual ~Privacy() = default;

    virtual std::int64_t media_authorization_status(MediaType type) = 0;
    // Asks the user (the system shows its prompt when the state is not yet
    // determined). `done` is called at most once, on any thread, with
    // whether access was granted; dropping it uncalled means no answer.
    virtual void request_media_access(MediaType type, UniqueFunction<void(bool granted)> done) = 0;

    // Whether the process runs from an installed app bundle, which the
    // system requires for notifications.
    virtual bool is_app_bundle() = 0;
    // Reads the notification settings; `done` gets their authorization
    // status at most once, on any thread.
    virtual void notification_settings(UniqueFunction<void(std::int64_t status)> done) = 0;
    virtual void request_notification_authorization(std::int64_t options,
                                                    UniqueFunction<void(bool granted)> done) = 0;

    // Opens a pane of the system's privacy settings by its address.
    virtual base::Status open_settings_pane(const std::string& address) = 0;
};

} // namespace kiv::platform
