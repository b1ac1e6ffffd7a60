#pragma once

// The system probe on Linux. The hub's launchd agent is asked of launchctl
// exactly as on the desktop the app was first made for; where launchctl
// does not exist (every ordinary Linux machine) no agent is loaded.

#include <filesystem>
#include <string>

#include "platform/system_probe.h"

namespace kiv::platform::linux {

namespace fs = std::filesystem;

class SystemProbe final : public platform::SystemProbe {
public:
    SystemProbe() = default;
    explicit SystemProbe(fs::path launchctl) : launchctl_(std::move(launchctl)) {}

    // Runs "launchctl print gui/<uid>/<label>" with every stream on the null
    // device; loaded when it exits with 0. A program that cannot be run
    // reads as not loaded.
    bool launchd_service_loaded(const std::string& label) override;

private:
    fs::path launchctl_ = "/bin/launchctl";
};

} // namespace kiv::platform::linux
