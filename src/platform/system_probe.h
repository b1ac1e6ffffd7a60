#pragma once

#include <string>

namespace kiv::platform {

// Questions the app asks the system about services it did not start. Holds
// no state; tests put a scripted probe in its place.
class SystemProbe {
public:
    virtual ~SystemProbe() = default;

    // Whether the user's service manager has the service with this label
    // loaded (launchctl print gui/<uid>/<label> exiting with 0).
    virtual bool launchd_service_loaded(const std::string& label) = 0;
};

} // namespace kiv::platform
