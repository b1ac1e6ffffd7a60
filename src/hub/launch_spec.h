#pragma once

// The hub's launch spec: the run and status commands built from
// the user's hub settings, or the reason they cannot be built.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/hub_records.h"
#include "core/settings.h"

namespace kiv::hub {

namespace fs = std::filesystem;

// The hub's data folder relative to the home folder, where neither the hub
// nor the settings name one.
inline const fs::path default_data_dir_rel = ".local/share/kiv";

// Reads one variable of the app's own environment.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
std::optional<std::string> process_env(const std::string& name);

// The two commands of the hub, or the problem text that says why they
// cannot be built. The allow-listed variables are read through `env`.
base::Result<core::HubLaunchSpec> build_hub_launch_spec(const core::HubSettings& settings,
                                                        const EnvLookup& env = process_env);

// The interpreter with "-m kiv_core hub" and the extra arguments, in the
// checkout folder, with a copy of `env`.
core::CommandSpec hub_command_spec(const fs::path& python, const fs::path& kiv_home,
                                   const std::map<std::string, std::string>& env,
                                   const std::vector<std::string>& extra_args);

// Tests that the interpreter is a regular file and the checkout a folder
// (links followed); the problem text, or nothing.
std::optional<std::string> check_launch_spec(const core::HubLaunchSpec& spec);

} // namespace kiv::hub
