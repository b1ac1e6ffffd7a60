#pragma once

// The menu-bar panel: one web view window that lives as long as the app and
// is only shown under the tray icon and hidden again (a second click, focus
// lost, a close request, the page's own hide, quitting).

#include <chrono>
#include <functional>
#include <optional>

#include "base/locked.h"
#include "base/result.h"
#include "core/hub_records.h"
#include "platform/app.h"
#include "shell/services.h"

namespace kiv::shell {

namespace ui = platform::ui;

inline constexpr const char* panel_label = "panel";
inline constexpr double panel_width = 320;
inline constexpr double panel_initial_height = 420;
// Inside the work area, left and right.
inline constexpr double panel_margin = 8;
// Between the icon and the panel.
inline constexpr double panel_gap = 4;
// A click that arrives this soon after the panel hid on losing focus is the
// click that took the focus away: it must not open the panel again.
inline constexpr std::chrono::milliseconds panel_reopen_guard{300};

// The panel's part of the app (created before the window).
struct PanelState {
    using MonotonicClock = std::function<core::Instant()>;

    explicit PanelState(MonotonicClock clock = [] { return core::Clock::now(); })
        : clock(std::move(clock)) {}

    // Tests pass a clock of their own.
    const MonotonicClock clock;

    struct Place {
        // When the panel last hid because it lost the focus.
        std::optional<core::Instant> hidden_at;
        // The panel's current height in logical points, for placing it above
        // an icon at the bottom of the screen; the page's size changes record
        // it.
        double height = panel_initial_height;
    };
    base::Locked<Place> place{base::LockRank::state, "panel"};
};

// Builds the hidden panel window with its event handler. The error is the
// framework's.
base::Status create_panel_window(ui::App& app, const Services& services);

// A left click on the tray icon: hides a visible panel, otherwise shows it
// under the icon (unless it hid on losing focus a moment ago).
void toggle_panel(ui::App& app, const Services& services, const ui::Rect& icon);

// Hides the panel when it exists, then takes the icon's highlight off. Safe
// from any thread.
void hide_panel(ui::App& app);

// The panel's own window events: focus lost hides it, a close request is
// refused and hides it instead.
// `state` may be null.
void panel_window_event(PanelState* state, const ui::Window& window, ui::WindowEvent& event);

// Records the panel's height after the page changed it (logical points).
void note_panel_height(const Services& services, double height);

// Where the panel's top-left corner goes, in logical points, for the icon's
// rectangle and the monitor the icon is on (none: no clamping, scale 1). The
// panel sits under the icon, kept inside the work area's left and right
// margins; when it would leave the work area at the bottom and there is
// more room above the icon (a panel at the bottom of the screen), it sits
// above the icon instead.
ui::LogicalPosition place_panel(const ui::Rect& icon, const std::optional<ui::Monitor>& monitor,
                                double panel_height = panel_initial_height);

// The monitor that holds the icon's top-left point, else the primary one,
// else none.
std::optional<ui::Monitor> monitor_for_icon(ui::App& app, const ui::Rect& icon);

} // namespace kiv::shell
