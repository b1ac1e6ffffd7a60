#pragma once

// The Snapshot: the whole visible state, built from the Core on request and
// shown by every view and the tray menu. Nothing is cached between builds.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/core.h"
#include "core/hub_records.h"
#include "core/power_state.h"
#include "core/settings.h"

namespace kiv::core {

enum class HubState {
    not_configured,
    off,
    starting,
    up,
    stopping,
    restarting,
    stopped,
    elsewhere,
    launchd_idle,
    error,
};

std::string_view hub_state_word(HubState state);

// The guard as the hub's last trusted /status answer describes it.
struct GuardStatus {
    std::string state; // "off", "unlocked", "locked", "verifying", "unavailable" or "unknown"
    bool enrolled = false;
    bool available = false;
    std::optional<std::string> reason; // 1 to 48 of [a-z0-9_]

    bool operator==(const GuardStatus&) const = default;
};

struct HubPanel {
    std::string title;
    std::string detail;
    std::string telegram;
    std::string crash;
    std::optional<std::string> guard;

    bool operator==(const HubPanel&) const = default;
};

struct GuardMenu {
    std::optional<std::string> line;
    bool lock_now = false;
    bool grant_camera = false;

    bool operator==(const GuardMenu&) const = default;
};

struct HubView {
    bool switch_on = false;
    HubState state = HubState::off;
    std::optional<std::uint32_t> pid;
    bool by_app = false;
    bool launchd = false;
    std::optional<double> uptime_s;
    std::optional<std::uint64_t> restart_in_s;
    std::uint32_t restarts = 0;
    std::optional<LastExit> last_exit;
    std::optional<nlohmann::json> last_crash;
    std::optional<nlohmann::json> telegram;
    std::optional<GuardStatus> guard;
    std::optional<std::string> control_url;
    std::optional<std::string> hub_log;
    std::optional<std::string> command;
    std::optional<std::string> problem;
    std::string lines[3];
    HubPanel panel;
    GuardMenu guard_menu;
    bool run_at_start = false;
    HubSettings settings;
};

struct LoginView {
    LoginStatus status = LoginStatus::not_found;
    std::optional<std::string> problem;

    bool operator==(const LoginView&) const = default;
};

struct UpdatesView {
    bool check = true;
    bool release_build = true;

    bool operator==(const UpdatesView&) const = default;
};

// Paths written for display (invalid UTF-8 replaced).
struct FilesView {
    std::string settings;
    std::string log;

    bool operator==(const FilesView&) const = default;
};

struct Snapshot {
    std::string version;
    HubView hub;
    SleepView sleep;
    std::string sleep_summary;
    LoginView login;
    UpdatesView updates;
    FilesView files;
};

// Takes the power, supervisor, settings and login locks one after the
// other (never two at once) and builds every text with none held. Never
// fails.
Snapshot build_snapshot(Core& core);
// The same against a given reading of the monotonic clock.
Snapshot build_snapshot(Core& core, Instant now);

// The hub's values as the supervisor record gives them at `now`, without
// the texts (lines, panel, guard menu) and without the settings fields. The
// snapshot calls it under the supervisor lock, so it only copies and
// decides.
HubView gather_hub_view(const Supervisor& supervisor, Instant now);
// Builds the texts of a gathered view.
void add_hub_texts(HubView& hub);

// The pid of the /health answer, when it is a whole number that fits a pid.
std::optional<std::uint32_t> health_pid(const std::optional<nlohmann::json>& health);

std::string guard_text(const GuardStatus& guard);
std::string telegram_text(const nlohmann::json& telegram);
// Reads only `last_crash`, `last_exit` and `restarts`.
std::string crash_text(const HubView& hub);
std::string format_duration(double seconds);
// At most 72 Unicode scalar values; a longer text keeps 71 and ends in "…".
std::string truncate_line(std::string_view text);

} // namespace kiv::core
