#pragma once

// The Dock icon: shown while chat windows exist, hidden otherwise. It has
// no state of its own; it is the application's activation policy, where
// "regular" also brings the app menu and "accessory" leaves the app in the
// tray only. What the policy shows on a given desktop is the backend's.

#include "shell/services.h"

namespace kiv::platform::ui {
class App;
}

namespace kiv::shell {

// Any thread. A failure is logged, never returned.
void set_dock_visible(platform::ui::App& app, const Services& services, bool visible);

} // namespace kiv::shell
