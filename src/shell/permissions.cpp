/*
 * Reads and requests access to the camera, microphone and notifications, and translates between
 * the system's status numbers, the Access values and the words used in calls and logs. A query
 * reads the current status first and prompts only when asked to and when the user has not decided
 * yet. The system answers through completion handlers, so a one-value channel turns each answer
 * into a blocking wait with a deadline. When no grant arrives in time, the status is read again
 * and that reading is the result. Callers therefore block for as long as the waits allow.
 */
#include "shell/permissions.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/app_log.h"
#include "platform/app.h"
#include "platform/ipc_args.h"
#include "platform/privacy.h"
#include "shell/opener.h"

namespace kiv::shell {

namespace ui = platform::ui;
using Clock = std::chrono::steady_clock;

namespace {

// Used in both directions: permission_argument indexes it by the enum's number and
// parse_permission casts the index back. The order must stay that of Permission, or words and
// permissions would be swapped without an error.
constexpr std::string_view permission_words[] = {"camera", "microphone", "notifications"};

// A channel for one value. The sending end goes into the system's
// completion handler; dropping it unsent wakes the receiver empty-handed.
// A value sent after the receiver has given up is dropped with the state.
template <class T>
class OneShot {
    // Owned jointly by both ends, so whichever finishes last frees it. Once closed is set the
    // value no longer changes; closed with no value means the sender was dropped.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<T> value;
        bool closed = false;
    };

public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        // Moving a shared_ptr leaves the source null, so the destructor of a moved-from sender
        // does nothing. Without that, moving the sender into a handler would close the channel at
        // once.
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&&) = delete;
        Sender(const Sender&) = delete;
        ~Sender() { finish(std::nullopt); }

        void send(T value) { finish(std::move(value)); }

    private:
        void finish(std::optional<T> value) {
            if (!state_) {
                return;
            }
            {
                std::lock_guard lock(state_->mutex);
                // The first finish wins, so the destructor's empty one cannot erase a value
                // already sent.
                if (!state_->closed) {
                    state_->value = std::move(value);
                    state_->closed = true;
                }
            }
            // state_ still holds the State here, so the condition variable exists even if the
            // receiver has gone. The reset that follows turns later finishes of this sender into
            // no-ops.
            state_->changed.notify_all();
            state_.reset();
        }
        std::shared_ptr<State> state_;
    };

    OneShot() : state_(std::make_shared<State>()) {}

    // Take one sender per channel: with two, the first to send or be destroyed would settle the
    // answer for both.
    Sender sender() const { return Sender(state_); }

    // The value, or none when the sender went away without one or the
    // deadline passed first.
    std::optional<T> wait_until(Clock::time_point deadline) {
        std::unique_lock lock(state_->mutex);
        // The predicate covers spurious wakeups and a handler that answered before the wait began,
        // even from inside the request call itself.
        state_->changed.wait_until(lock, deadline, [&] { return state_->closed; });
        return state_->value;
    }

private:
    std::shared_ptr<State> state_;
};

// Notifications would come out as audio here; query_permission sends them down the other path
// first.
platform::MediaType media_type(Permission permission) {
    return permission == Permission::camera ? platform::MediaType::video
                                            : platform::MediaType::audio;
}

Access query_media(platform::Privacy& privacy, Permission permission, bool request,
                   const PermissionWaits& waits) {
    const platform::MediaType type = media_type(permission);
    const std::int64_t status = privacy.media_authorization_status(type);
    // Only an undecided status leads to a prompt; an earlier grant or refusal is returned as it
    // stands.
    if (!request || status != platform::media_authorization::not_determined) {
        return access_from_media_status(status);
    }
    OneShot<bool> answer;
    // Taken before the request, so time spent inside that call counts against the wait.
    const Clock::time_point deadline = Clock::now() + waits.prompt;
    privacy.request_media_access(
        type, [sender = answer.sender()](bool granted) mutable { sender.send(granted); });
    // A refusal, a dropped handler and a timeout all fall through to a fresh status read, which
    // tells them apart: a prompt still open at the deadline reads as not determined rather than
    // denied.
    if (answer.wait_until(deadline) == std::optional<bool>(true)) {
        return Access::granted;
    }
    return access_from_media_status(privacy.media_authorization_status(type));
}

// Can block for waits.settings twice plus waits.prompt, since the status is fetched through a
// handler both before and after the prompt.
Access query_notifications(platform::Privacy& privacy, bool request, const PermissionWaits& waits) {
    if (!privacy.is_app_bundle()) {
        return Access::unsupported;
    }
    const Access status = notification_status(privacy, waits.settings);
    if (!request || status != Access::not_determined) {
        return status;
    }
    OneShot<bool> answer;
    const Clock::time_point deadline = Clock::now() + waits.prompt;
    privacy.request_notification_authorization(
        platform::notification_options::badge | platform::notification_options::sound |
            platform::notification_options::alert,
        [sender = answer.sender()](bool granted) mutable { sender.send(granted); });
    if (answer.wait_until(deadline) == std::optional<bool>(true)) {
        return Access::granted;
    }
    return notification_status(privacy, waits.settings);
}

} // namespace

std::string_view permission_argument(Permission permission) {
    return permission_words[static_cast<int>(permission)];
}

std::string_view permission_log_name(Permission permission) {
    switch (permission) {
    case Permission::camera:
        return "Camera";
    case Permission::microphone:
        return "Microphone";
    case Permission::notifications:
        return "Notifications";
    }
    // Reached only by a number outside the enum; the switch has no default, so compilers can warn
    // when a new enumerator is left out.
    return "Camera";
}

std::string_view access_word(Access access) {
    switch (access) {
    case Access::granted:
        return "granted";
    case Access::denied:
        return "denied";
    case Access::restricted:
        return "restricted";
    case Access::not_determined:
        return "not_determined";
    case Access::unsupported:
        return "unsupported";
    }
    return "unsupported";
}

std::string_view access_log_name(Access access) {
    switch (access) {
    case Access::granted:
        return "Granted";
    case Access::denied:
        return "Denied";
    case Access::restricted:
        return "Restricted";
    case Access::not_determined:
        return "NotDetermined";
    case Access::unsupported:
        return "Unsupported";
    }
    return "Unsupported";
}

Access access_from_media_status(std::int64_t status) {
    namespace m = platform::media_authorization;
    switch (status) {
    case m::not_determined:
        return Access::not_determined;
    case m::restricted:
        return Access::restricted;
    case m::denied:
        return Access::denied;
    case m::authorized:
        return Access::granted;
    // Status numbers not listed above become unsupported, so an unknown value does not set off a
    // prompt.
    default:
        return Access::unsupported;
    }
}

Access access_from_notification_status(std::int64_t status) {
    namespace n = platform::notification_authorization;
    switch (status) {
    case n::not_determined:
        return Access::not_determined;
    case n::denied:
        return Access::denied;
    case n::authorized:
    // Provisional and ephemeral authorization also let an app post notifications, so they count as
    // granted and no prompt follows.
    case n::provisional:
    case n::ephemeral:
        return Access::granted;
    default:
        return Access::unsupported;
    }
}

const std::string& privacy_pane_address(Permission permission) {
    // Static strings, so the returned reference stays valid after the call.
    static const std::string camera =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_Camera";
    static const std::string microphone =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
    static const std::string notifications =
        "x-apple.systempreferences:com.apple.Notifications-Settings.extension";
    switch (permission) {
    case Permission::camera:
        return camera;
    case Permission::microphone:
        return microphone;
    case Permission::notifications:
        return notifications;
    }
    return camera;
}

// Takes a bare word or an object with that word as its single key and null as its value: "camera"
// and {"camera": null} give the same result, while {"camera": 1} and {} fail.
base::Result<Permission> parse_permission(const nlohmann::json& value) {
    auto by_word = [](const std::string& word) -> base::Result<Permission> {
        for (std::size_t i = 0; i < std::size(permission_words); ++i) {
            if (permission_words[i] == word) {
                return static_cast<Permission>(i);
            }
        }
        return base::fail("unknown variant `" + word +
                          "`, expected one of `camera`, `microphone`, `notifications`");
    };
    if (value.is_string()) {
        return by_word(value.get<std::string>());
    }
    if (value.is_object()) {
        if (value.size() != 1) {
            return base::fail("invalid value: map, expected map with a single key");
        }
        auto entry = value.begin();
        auto permission = by_word(entry.key());
        // An unknown key keeps its own error, whatever its value; the value is checked only for a
        // known word.
        if (permission && !entry.value().is_null()) {
            return base::fail(ui::args::invalid_type(entry.value(), "unit"));
        }
        return permission;
    }
    return base::fail(ui::args::invalid_type(value, "enum Permission"));
}

base::Result<Permission> parse_permission(const ui::Invocation& call) {
    constexpr std::string_view key = "permission";
    KIV_TRY_LET(value, ui::args::require(call, key));
    auto permission = parse_permission(**value);
    if (!permission) {
        return ui::args::invalid_arg(call, key, permission.error());
    }
    return permission;
}

Access notification_status(platform::Privacy& privacy, Clock::duration wait) {
    OneShot<std::int64_t> answer;
    const Clock::time_point deadline = Clock::now() + wait;
    privacy.notification_settings(
        [sender = answer.sender()](std::int64_t status) mutable { sender.send(status); });
    std::optional<std::int64_t> status = answer.wait_until(deadline);
    // No answer in time gives unsupported, which also makes query_notifications return without
    // prompting.
    return status ? access_from_notification_status(*status) : Access::unsupported;
}

// Blocks the calling thread; if the completion handler needed that same thread to run, the whole
// wait would pass unanswered.
Access query_permission(platform::Privacy& privacy, Permission permission, bool request,
                        const PermissionLog& log, PermissionWaits waits) {
    const Access access = permission == Permission::notifications
                              ? query_notifications(privacy, request, waits)
                              : query_media(privacy, permission, request, waits);
    // Plain status reads leave no log line, only requests do; an empty log function is allowed.
    if (request && log) {
        log("setup wizard: asked for " + std::string(permission_log_name(permission)) + ": " +
            std::string(access_log_name(access)));
    }
    return access;
}

Access query_permission(const Services& services, Permission permission, bool request) {
    // Capturing by reference is enough, because the log function is used only until this call
    // returns.
    const PermissionLog log = [&services](std::string line) {
        core::log_app(services.core.get(), std::move(line));
    };
    auto privacy = services.privacy;
    if (!privacy) {
        // Logs the same line as the overload above, so a request leaves its trace even with no
        // privacy service to ask.
        if (request) {
            log("setup wizard: asked for " + std::string(permission_log_name(permission)) + ": " +
                std::string(access_log_name(Access::unsupported)));
        }
        return Access::unsupported;
    }
    return query_permission(*privacy, permission, request, log);
}

// A failure is only logged here, with no dialog, unlike open_camera_privacy_settings.
void open_permission_settings(ui::App& app, const Services& services, Permission permission) {
    if (base::Status opened = open_privacy_pane(app, services, privacy_pane_address(permission));
        !opened) {
        core::log_app(services.core.get(),
                      "the privacy settings could not be opened: " + opened.error());
    }
}

} // namespace kiv::shell
