#pragma once

// Privacy permissions on Linux. A desktop session outside a sandbox keeps
// no per-app camera, microphone or notification permission: device access
// follows the device files' owners and groups, and notifications need no
// consent. Every permission therefore answers "no such permission", and
// there is no settings pane to open.

#include "platform/privacy.h"

namespace kiv::platform::linux {

class Privacy final : public platform::Privacy {
public:
    std::int64_t media_authorization_status(MediaType type) override;
    void request_media_access(MediaType type, UniqueFunction<void(bool granted)> done) override;
    bool is_app_bundle() override;
    void notification_settings(UniqueFunction<void(std::int64_t status)> done) override;
    void request_notification_authorization(std::int64_t options,
                                            UniqueFunction<void(bool granted)> done) override;
    base::Status open_settings_pane(const std::string& address) override;
};

} // namespace kiv::platform::linux
