#include "platform/linux/privacy.h"

namespace kiv::platform::linux {

std::int64_t Privacy::media_authorization_status(MediaType) {
    return no_such_permission;
}

void Privacy::request_media_access(MediaType, UniqueFunction<void(bool granted)> done) {
    // Nothing to ask: access stays as the device files allow it.
    if (done) {
        done(false);
    }
}

// There are no app bundles here, and so nothing that a notification
// permission could be attached to.
bool Privacy::is_app_bundle() {
    return false;
}

void Privacy::notification_settings(UniqueFunction<void(std::int64_t status)> done) {
    if (done) {
        done(no_such_permission);
    }
}

void Privacy::request_notification_authorization(std::int64_t,
                                                 UniqueFunction<void(bool granted)> done) {
    if (done) {
        done(false);
    }
}

base::Status Privacy::open_settings_pane(const std::string&) {
    return base::fail("this system keeps no privacy settings for apps");
}

} // namespace kiv::platform::linux
