#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/locked.h"
#include "core/hub_records.h"
#include "core/logger.h"
#include "core/power_state.h"
#include "core/runtime_state.h"
#include "core/settings.h"
#include "platform/system_power.h"
#include "platform/system_probe.h"

namespace kiv::core {

enum class LoginStatus { enabled, not_registered, requires_approval, not_found, unsupported };

std::string_view login_status_word(LoginStatus status);

struct LoginState {
    LoginStatus status = LoginStatus::not_found;
    std::optional<std::string> problem;

    bool operator==(const LoginState&) const = default;
};

// Everything the setup step decided before building the Core.
struct CoreConfig {
    fs::path data_dir;
    fs::path log_dir;
    std::string version;
    fs::path home_dir;
    Settings settings;
    RuntimeState runtime;
    bool settings_missing = false;
    LoginStatus login_status = LoginStatus::not_found;
    std::shared_ptr<platform::SystemPower> power;
    std::shared_ptr<platform::SystemProbe> probe;
    // The app log; made from log_dir when not given.
    std::shared_ptr<Logger> logger;
    // Tests pin the id; otherwise it comes from the entropy source.
    std::optional<std::string> instance_id;
    // The build has an updater key, so it looks for releases by itself.
    bool release_build = false;
};

// The one application state object. Fixed fields are read without a lock;
// each of the five parts has its own lock, and code holds at most one.
class Core {
public:
    explicit Core(CoreConfig config);
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    const fs::path data_dir;
    const fs::path log_dir;
    const std::string version;
    const std::string instance_id;
    const fs::path settings_path;
    const fs::path state_path;
    const std::shared_ptr<Logger> logger;

    base::Locked<Settings> settings;
    base::Locked<RuntimeState> runtime;
    base::Locked<PowerState> power;
    base::Locked<Supervisor> supervisor;
    base::Locked<LoginState> login;

    const bool settings_missing;
    const bool release_build;
    std::atomic<bool> quitting{false};
    // `quitting` is set once the orderly quit has begun: no hub is started
    // from then on, and the hub thread leaves the supervisor alone. The
    // quit's stop of the hub and of keep-awake is claimed with `shut_down`,
    // so it runs once.
    std::atomic<bool> shut_down{false};

    // Held by a switch of the hub (and by new hub settings) from its look at
    // `quitting` to its last line, and by the quit while it stops the hub:
    // a switch either ends before the quit stops the hub, or sees the quit
    // and does nothing. Like sleep_mode_change, taken before any of the
    // five part locks and never while one is held.
    std::mutex hub_switch_change;

    // Held from reading or receiving a sleep mode to storing it, by the
    // ticker's re-application and the user's change alike, so a stale mode
    // can never be applied over a newer one. Not one of the five part locks:
    // it is taken before any of them and never while one is held.
    std::mutex sleep_mode_change;

    platform::SystemPower& system_power() const { return *power_; }
    platform::SystemProbe& system_probe() const { return *probe_; }

    void log(std::string_view text) const { logger->log_text(text); }

private:
    std::shared_ptr<platform::SystemPower> power_;
    std::shared_ptr<platform::SystemProbe> probe_;

    friend void write_runtime_state(Core& core);
    // Serialises writers of state.json from the copy of the values to the
    // rename, so the file always ends with the latest values.
    std::mutex state_file_mutex_;
};

// 16 lower-case hex digits from the entropy source, or "pid<pid>".
std::string make_instance_id();

Settings clone_settings(Core& core);
// Stores `settings` in settings.json; the caller holds the settings lock and
// passes the value it guards. A failure is logged, never returned.
void save_settings(Core& core, const Settings& settings);
// Copies the runtime state under its lock and writes state.json.
void write_runtime_state(Core& core);

} // namespace kiv::core
