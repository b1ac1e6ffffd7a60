#pragma once

// The power controller on Linux. The "never sleep" switch is asked of
// pmset through sudo exactly as on the desktop the app was first made for;
// where those programs or the sudoers rule are missing (every ordinary
// Linux machine) the lid-closed mode is simply unavailable. The assertion
// that keeps the machine awake is a systemd-logind sleep inhibitor.

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/posix/unique_fd.h"
#include "platform/system_power.h"

namespace kiv::platform::linux {

namespace fs = std::filesystem;

struct PowerConfig {
    fs::path sudo = "/usr/bin/sudo";
    fs::path pmset = "/usr/bin/pmset";
    // The rule that lets sudo run the pmset command without a password.
    fs::path rule_file = "/etc/sudoers.d/kiv-melnor";
    // The D-Bus address where logind answers; the system bus when empty.
    std::string bus_address;
    // sudo and pmset run under the power lock: one that hangs is killed
    // after this long and counts as failed.
    std::chrono::nanoseconds command_limit = std::chrono::seconds(60);
    // How long the system bus and logind may take in all, from connecting
    // to logind's answer.
    std::chrono::milliseconds bus_timeout = std::chrono::seconds(5);
};

// One logind inhibitor: the descriptor logind handed out. Closing it (when
// this object goes) is what ends the inhibition.
class SleepInhibitor final : public SleepAssertion {
public:
    explicit SleepInhibitor(posix::UniqueFd fd) : fd_(std::move(fd)) {}
    int fd() const { return fd_.get(); }

private:
    posix::UniqueFd fd_;
};

class SystemPower final : public platform::SystemPower {
public:
    SystemPower() = default;
    explicit SystemPower(PowerConfig config) : config_(std::move(config)) {}

    base::Status set_disablesleep(bool on) override;
    SleepDisabled read_sleep_disabled() override;
    bool lid_rule_installed() override;
    base::Result<std::unique_ptr<SleepAssertion>>
    create_assertion(const std::string& name) override;

private:
    PowerConfig config_;
};

} // namespace kiv::platform::linux
