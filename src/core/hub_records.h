#pragma once

// The hub supervisor's records. They live here because the Core holds them;
// the operations on them are in hub/.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/logger.h"
#include "platform/system_probe.h"

namespace kiv::platform::posix {
class Child;
}

namespace kiv::core {

namespace fs = std::filesystem;

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = std::chrono::nanoseconds;

// One child process to run: nothing of the app's environment is inherited.
struct CommandSpec {
    fs::path program;
    std::vector<std::string> args;
    fs::path cwd;
    std::map<std::string, std::string> env;

    bool operator==(const CommandSpec&) const = default;
};

struct HubLaunchSpec {
    CommandSpec run;
    CommandSpec status;

    bool operator==(const HubLaunchSpec&) const = default;
};

// Where the running configuration keeps the hub.
struct ResolvedHub {
    fs::path data_dir;
    fs::path hub_dir;
    fs::path lock;
    std::uint16_t control_port = 0;

    bool operator==(const ResolvedHub&) const = default;
};

struct LastExit {
    std::string at; // local time in the app log's format
    std::string reason;
    std::uint32_t pid = 0;

    bool operator==(const LastExit&) const = default;
};

struct HubProcess {
    enum class Kind { own_child, adopted };
    Kind kind = Kind::own_child;
    std::shared_ptr<platform::posix::Child> child; // own child only
    Instant started_at{};
    std::optional<Instant> stop_requested_at;
    std::uint32_t pid = 0;
    bool up_logged = false;
    // The lock file an adopted hub was found holding, and the folder of
    // its state.json: it is watched there until it ends, whatever the hub
    // settings say meanwhile.
    std::optional<fs::path> adopted_lock;
    std::optional<fs::path> adopted_hub_dir;
    // The outcome of the first SIGKILL was logged; later ones are not.
    bool kill_logged = false;
};

struct ForeignHub {
    enum class Seen { not_seen, without_pid, with_pid };
    Seen seen = Seen::not_seen;
    std::uint32_t pid = 0;

    bool operator==(const ForeignHub&) const = default;
};

struct LaunchdCheck {
    Instant checked_at{};
    bool loaded = false;
};

struct Elsewhere {
    std::uint32_t pid = 0;
    bool holds_lock = false;
};

// The supervisor's record; a part of the Core behind the supervisor lock.
struct Supervisor {
    fs::path home_dir;
    std::optional<HubLaunchSpec> spec;
    std::optional<std::string> spec_problem;
    std::optional<ResolvedHub> resolved;
    std::optional<std::string> resolve_problem;
    std::optional<Instant> resolve_retry_at;
    std::optional<LastExit> last_exit;
    std::optional<std::string> problem;
    ForeignHub foreign_hub;
    std::optional<HubProcess> process;
    Duration backoff_base = std::chrono::seconds(1);
    Duration backoff_cap = std::chrono::seconds(60);
    Duration stable_uptime = std::chrono::seconds(60);
    std::uint32_t crash_streak = 0;
    Duration probe_interval = std::chrono::seconds(2);
    Duration stop_timeout = std::chrono::seconds(15);
    Duration resolve_retry = std::chrono::seconds(15);
    Duration launchd_ttl = std::chrono::seconds(30);
    // How long the hub's status command may run.
    Duration status_timeout = std::chrono::seconds(20);
    std::optional<Instant> restart_at;
    std::optional<LaunchdCheck> launchd_check;
    std::optional<Instant> next_probe_at;
    std::optional<Elsewhere> elsewhere;
    std::optional<nlohmann::json> health;
    std::optional<nlohmann::json> status;
    std::shared_ptr<Logger> log;
    // The Core's system probe (launchctl), a second reference.
    std::shared_ptr<platform::SystemProbe> system_probe;
    std::uint32_t restarts = 0;
    bool switch_on = false;
    bool stopped_outside = false;
    bool left_to_launchd = false;
};

} // namespace kiv::core
