#pragma once

// The one road by which every change the user can see reaches the views
// and the tray menu: a fresh snapshot as the "kiv-app://snapshot" event,
// and the same snapshot applied to the tray menu on the main thread.

#include <cstdint>

#include "platform/app.h"
#include "shell/services.h"

namespace kiv::shell {

inline constexpr const char* snapshot_event_name = "kiv-app://snapshot";

// Builds a snapshot from the app's Core, emits it to every listening
// page and posts the tray refresh to the main thread, in that order; returns
// at once. From any thread, never with a Core lock held. Never fails: a
// snapshot that cannot be written as JSON still reaches the tray menu, and
// an app whose loop is ending takes nothing.
void emit_snapshot(platform::ui::App& app, const Services& services);

// How many snapshots this process has emitted. The pages' events are
// coalesced (a hidden window or an unchanged snapshot gets none), so this
// is where an emission can be seen.
std::uint64_t snapshots_emitted();

} // namespace kiv::shell
