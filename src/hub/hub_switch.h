#pragma once

// The two user actions that change what the supervisor does: the "Run the
// hub" switch and new hub settings. Both save settings.json first and then
// act on the supervisor at once; neither emits a snapshot (the callers do).

#include <optional>
#include <string>

#include "core/core.h"
#include "core/hub_records.h"
#include "core/settings.h"
#include "hub/launch_spec.h"

namespace kiv::hub {

// Turns the switch on or off: saves `run_hub`, tells the supervisor and
// starts or stops the hub now. Returns the text for the user when the hub
// that runs is not the app's to stop. Takes the settings' and the
// supervisor's locks one after the other; the caller holds none.
std::optional<std::string> switch_hub(core::Core& core, bool on);
std::optional<std::string> switch_hub(core::Core& core, bool on, core::Instant now);

// Stores and saves new hub settings (also unusable ones), installs their
// launch spec and runs a tick. Returns the problem with the new settings,
// or nothing. A running hub keeps its old settings until it restarts.
std::optional<std::string> apply_hub_settings(core::Core& core, core::HubSettings settings,
                                              const EnvLookup& env = process_env);

// The text about a hub the app did not start and so leaves alone.
std::string foreign_hub_message(std::uint32_t pid, bool under_launchd);

} // namespace kiv::hub
