#pragma once

// Keep-awake power control: puts a wanted sleep mode into force through the
// Core's power controller and records the outcome in the power state.

#include <memory>
#include <optional>
#include <string>

#include "core/power_state.h"
#include "core/settings.h"
#include "platform/system_power.h"

namespace kiv::core {

class Core;

// The name of the assertion the app holds while it keeps the machine awake.
inline constexpr const char* sleep_assertion_name = "kiv keeps the computer awake";

// The views' copy of the keep-awake state.
SleepView sleep_view(const PowerState& power);

// Puts `wanted` into force as far as the system allows, records the outcome
// in the power state, logs a change, and copies `lid_engaged` into
// state.json. Takes the power lock and then the runtime lock, one after the
// other; the caller holds none of the Core's locks. Never fails: what could
// not be done is the view's `problem`.
SleepView apply_sleep_mode(Core& core, SleepMode wanted);

// Sets the system's "never sleep" switch back to off. The caller holds the
// power lock and passes the state it guards. Returns the text to show when
// sleep could not be turned back on.
std::optional<std::string> reenable_sleep(platform::SystemPower& system, PowerState& power);

// Lets go of a held assertion, which ends it.
void release_keep_awake(std::unique_ptr<platform::SleepAssertion>& keep_awake);

// The one-line sleep text of the tray menu and the views.
std::string sleep_summary(const SleepView& view);

// The user's change of the sleep mode (tray items, the set_sleep_mode
// command): applies `wanted`, then stores it in the settings and saves
// settings.json when it differs. Serialised with reapply_sleep_mode, so a
// re-application that read the old mode can never undo a change the user
// just made.
SleepView change_sleep_mode(Core& core, SleepMode wanted);

// Applies the saved sleep mode again (the ticker, when the sudoers rule
// came or went; the setup step at start), serialised with change_sleep_mode.
SleepView reapply_sleep_mode(Core& core);

} // namespace kiv::core
