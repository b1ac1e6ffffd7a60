#pragma once

// The tray's "Run the hub" item: the switch runs on a short-lived thread of
// its own (stopping a hub can take a while), pushes a fresh snapshot and
// tells the user in a dialog when the hub that runs is not the app's.

#include <memory>

#include "base/result.h"
#include "platform/app.h"
#include "shell/services.h"

namespace kiv::shell {

inline constexpr const char* hub_switch_dialog_title = "Run the hub";

// The body of "kiv-app-hub-switch": switch_hub, emit_snapshot, and the
// switch's message, if any, in a message dialog titled "Run the hub".
void run_hub_menu_toggle(platform::ui::App& app, const Services& services, bool on);

// Starts the detached thread "kiv-app-hub-switch" running
// run_hub_menu_toggle. When it cannot start, "kiv-app: hub switch thread
// could not start: <error>" goes to standard error and the switch stays as
// it was; the error is returned too.
base::Status start_hub_switch_thread(std::shared_ptr<platform::ui::App> app,
                                     const Services& services, bool on);

} // namespace kiv::shell
