#pragma once

// Where the running configuration keeps the hub's files (asked of the
// assistant's status command), whether a hub holds the hub's lock, and
// whether the user's launchd agent runs the hub for the same data folder.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/hub_records.h"
#include "platform/system_probe.h"

namespace kiv::hub {

namespace fs = std::filesystem;

inline constexpr const char* launch_agent_label = "com.kiv.hub";

struct LockHolder {
    bool held = false;                // another process holds it exclusively
    std::optional<std::uint32_t> pid; // written in the file; read only when held

    bool operator==(const LockHolder&) const = default;
};

// What the launch agent's property list says; every field optional.
struct LaunchAgentInfo {
    std::optional<fs::path> python;
    std::optional<fs::path> kiv_home;
    std::optional<fs::path> data_dir;
    std::optional<std::string> path;

    bool operator==(const LaunchAgentInfo&) const = default;
};

// The cached resolution, or a run of the status command when there is none
// and a retry is allowed. A failure is logged once per distinct text and
// blocks further runs for `resolve_retry`. Runs with the supervisor's lock
// held, for up to `status_timeout`.
std::optional<core::ResolvedHub> resolve_hub(core::Supervisor& s, core::Instant now);

// Reads the status command's output (already decoded) with the variables
// of its environment; the failure text as it is logged after "hub: ".
base::Result<core::ResolvedHub> read_status_answer(std::string_view output,
                                                   const std::map<std::string, std::string>& env);

// Tests the lock with a shared, non-blocking lock taken for an instant.
// Only a regular file counts; its pid is read when it is a few bytes long.
LockHolder read_hub_lock(const fs::path& lock);

// Whether the system shows process `pid` holding the exclusive lock on the
// lock file, whatever the file says. Only then may the app take the pid for
// the hub's: a lock file can name any process. False when the process's
// open files cannot be read.
bool hub_lock_held_by(const fs::path& lock, std::uint32_t pid);

// Sends `signal` to process `pid` if it holds the hub's lock (as for
// hub_lock_held_by). The process is pinned before the check, so the signal
// reaches the process that was checked or none, never one that got the pid
// after it ended. False when it does not hold the lock and nothing was
// sent; the error when it could not be signalled.
base::Result<bool> signal_hub_lock_holder(const fs::path& lock, std::uint32_t pid, int signal);

// Whether the agent's property list names this data folder and launchctl
// reports the agent loaded. Any failure reads as no.
bool launchd_agent_serves(platform::SystemProbe* probe, const fs::path& home,
                          const fs::path& data_dir);

fs::path launch_agent_plist_path(const fs::path& home);

// The agent's property list, XML or binary; nothing when it cannot be read
// or its top level is not a dictionary.
std::optional<LaunchAgentInfo> read_launch_agent(const fs::path& plist);

// Whether two folders name the same place, compared component by component.
bool same_components(const fs::path& a, const fs::path& b);

} // namespace kiv::hub
