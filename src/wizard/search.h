#pragma once

// The search half of discovery: the installations of the assistant that
// already exist, from four sources in a fixed order (the interpreter in the
// hub settings, checkouts with a virtual environment, uv tool folders and
// `kiv` launchers in bin folders), each proved by its version command, the
// first that answers winning. Candidates after the winner are never run.
// The search writes nothing.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime_state.h"
#include "core/settings.h"
#include "wizard/context.h"
#include "wizard/wizard_state.h"

namespace kiv::wizard {

namespace fs = std::filesystem;

// A candidate whose version probe failed, with the probe's problem (which
// may be empty).
struct RejectedPython {
    fs::path python;
    InstallKind kind = InstallKind::Settings;
    std::string problem;

    bool operator==(const RejectedPython&) const = default;
};

// One candidate before its probe; its python is a regular file.
struct InstallCandidate {
    fs::path python;
    fs::path home;
    fs::path via;
    InstallKind kind = InstallKind::Settings;

    bool operator==(const InstallCandidate&) const = default;
};

struct SearchResult {
    std::optional<FoundInstall> found;
    std::vector<RejectedPython> rejected; // in probe order
    std::optional<fs::path> uv;
    fs::path default_home;
};

// How long the search's children may run.
struct SearchLimits {
    std::chrono::nanoseconds uv_tool_dir = std::chrono::seconds(15);
    std::chrono::nanoseconds probe = std::chrono::seconds(30);
};

// "settings", "checkout", "uv_tool", "command".
std::string_view install_kind_word(InstallKind kind);
// "Settings", "Checkout", "UvTool", "Command".
std::string_view install_kind_log_name(InstallKind kind);

// The folder an installation uses when it has none of its own: KIV_HOME,
// else the hub settings' kiv_home as saved, else ~/.kiv.
fs::path default_home(const DiscoveryEnv& env, const core::HubSettings& hub);

// The paths without those equal (by components) to an earlier one.
std::vector<fs::path> dedup_paths(std::vector<fs::path> paths);

// The interpreter a `kiv` launcher runs, read from its "#!" line; none
// when the file gives no usable one.
std::optional<fs::path> launcher_interpreter(const fs::path& launcher);

// Whether uv installed the interpreter's tool (a "uv-receipt.toml" two
// folders above it).
bool is_uv_tool_python(const fs::path& python);

// The candidates of every source in search order, repeats of an
// interpreter removed; `tool_dir` is what uv named as its tool folder.
std::vector<InstallCandidate> install_candidates(const DiscoveryEnv& env,
                                                 const core::HubSettings& hub,
                                                 const core::ChatSettings& chat,
                                                 const std::optional<fs::path>& tool_dir,
                                                 const fs::path& default_home);

// The search. Replaces the context's uv with the one it finds; reads
// chat.json at `chat_json`. Never fails; blocks while its children run.
SearchResult find_install(WizardContext& context, const EnvSource& env, const fs::path& chat_json,
                          const SearchLimits& limits = {});

} // namespace kiv::wizard
