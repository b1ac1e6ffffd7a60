/*
 * Shows, places and hides one long-lived window, found by its label each time it is needed. A tray
 * click goes through toggle_panel, which either hides the panel or finds the icon's monitor,
 * computes a position in logical points and shows it there. Window events hide it as well, and a
 * loss of focus also leaves a time stamp in the shared PanelState. The next click takes that stamp
 * to tell a click that closed the panel from one that should open it. The stamp and the height
 * share one lock, which is not held during window calls.
 */
#include "shell/panel.h"

#include <algorithm>
#include <variant>

#include "shell/tray_menu.h"

namespace kiv::shell {

namespace {

struct LogicalRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// The icon's rectangle in logical points: physical halves are divided by
// the scale factor, logical halves are taken as they are.
LogicalRect icon_in_points(const ui::Rect& icon, double scale) {
    // Position and size carry their units separately, so each is converted on its own; one may be
    // physical while the other is logical.
    LogicalRect r;
    if (const auto* p = std::get_if<ui::PhysicalPosition>(&icon.position)) {
        r.x = p->x / scale;
        r.y = p->y / scale;
    } else {
        const auto& l = std::get<ui::LogicalPosition>(icon.position);
        r.x = l.x;
        r.y = l.y;
    }
    if (const auto* p = std::get_if<ui::PhysicalSize>(&icon.size)) {
        r.width = p->width / scale;
        r.height = p->height / scale;
    } else {
        const auto& l = std::get<ui::LogicalSize>(icon.size);
        r.width = l.width;
        r.height = l.height;
    }
    return r;
}

// The icon's top-left point as plain numbers, whatever its unit.
std::pair<double, double> icon_point(const ui::Rect& icon) {
    // Nothing is scaled here, because the scale factor belongs to the monitor that this point is
    // used to look up.
    if (const auto* p = std::get_if<ui::PhysicalPosition>(&icon.position)) {
        return {static_cast<double>(p->x), static_cast<double>(p->y)};
    }
    const auto& l = std::get<ui::LogicalPosition>(icon.position);
    return {l.x, l.y};
}

// A failed query counts as hidden, so toggle_panel then tries to show the panel.
bool is_visible(const ui::Window& window) {
    auto visible = window.is_visible();
    return visible && *visible;
}

} // namespace

ui::LogicalPosition place_panel(const ui::Rect& icon, const std::optional<ui::Monitor>& monitor,
                                double panel_height) {
    // A missing monitor or a scale of zero or less gives 1, which keeps the divisions below valid.
    const double scale = monitor && monitor->scale_factor > 0 ? monitor->scale_factor : 1.0;
    const LogicalRect r = icon_in_points(icon, scale);
    double x = r.x;
    double y = r.y + r.height + panel_gap;
    if (!monitor) {
        return {x, y};
    }

    const ui::PhysicalRect& area = monitor->work_area;
    const double left = area.position.x / scale;
    const double width = area.size.width / scale;
    // With a work area from 0 to 1440 and the icon at x 1300, the right edge would be 1620, past
    // 1432, so x becomes 1440 - 8 - 320 = 1112.
    if (x + panel_width > left + width - panel_margin) {
        x = left + width - panel_margin - panel_width;
    }
    // On a monitor too narrow for the panel the left margin wins.
    if (x < left + panel_margin) {
        x = left + panel_margin;
    }

    // A tray at the bottom of the screen: a panel under its icon would hang
    // off the work area, so it goes above the icon when there is more room
    // there.
    const double top = area.position.y / scale;
    const double bottom = top + area.size.height / scale;
    // With a work area from 0 to 860, an icon at y 860 that is 40 high and a panel of 420, y
    // starts at 904. Room below is -44 and room above 856, so y becomes 860 - 4 - 420 = 436. A
    // panel taller than the room above starts at the work area's top instead.
    if (y + panel_height > bottom) {
        const double room_below = bottom - y;
        const double room_above = r.y - panel_gap - top;
        if (room_above > room_below) {
            y = std::max(top, r.y - panel_gap - panel_height);
        }
    }
    return {x, y};
}

std::optional<ui::Monitor> monitor_for_icon(ui::App& app, const ui::Rect& icon) {
    const auto [x, y] = icon_point(icon);
    // The lookup can fail or succeed without a monitor; both cases fall through to the primary
    // one.
    if (auto found = app.monitor_from_point(x, y); found && *found) {
        return **found;
    }
    if (auto primary = app.primary_monitor(); primary && *primary) {
        return **primary;
    }
    return std::nullopt;
}

base::Status create_panel_window(ui::App& app, const Services& services) {
    ui::WindowOptions options;
    options.label = panel_label;
    options.page = "index.html#panel";
    options.title = "kiv";
    options.inner_size = ui::LogicalSize{panel_width, panel_initial_height};
    options.resizable = false;
    options.minimizable = false;
    options.maximizable = false;
    options.decorations = false;
    options.visible = false;
    options.transparent = true;
    options.always_on_top = true;
    options.focused = false;
    options.visible_on_all_workspaces = true;
    options.shadow = true;
    options.accept_first_mouse = true;
    options.effect = ui::WindowEffect::popover;
    options.corner_radius = 12;
    // The handler keeps its own copy of the panel state pointer, as events arrive long after this
    // call has returned.
    KIV_TRY_LET(window, app.create_window(std::move(options),
                                          [state = services.panel](const ui::Window& window,
                                                                   ui::WindowEvent& event) {
                                              panel_window_event(state.get(), window, event);
                                          }));
    return {};
}

void toggle_panel(ui::App& app, const Services& services, const ui::Rect& icon) {
    std::optional<ui::Window> panel = app.get_window(panel_label);
    if (!panel) {
        return;
    }
    if (is_visible(*panel)) {
        hide_panel(app);
        return;
    }

    double height = panel_initial_height;
    if (auto state = services.panel) {
        std::optional<core::Instant> hidden_at;
        {
            auto place = state->place.lock();
            // Taking the stamp out makes it count for one click only, so a second quick click
            // opens the panel.
            hidden_at = std::exchange(place->hidden_at, std::nullopt);
            height = place->height;
        }
        if (hidden_at) {
            const core::Instant now = state->clock();
            // Hidden at 1000 ms, a click at 1200 is ignored and one at 1300 opens the panel. A
            // clock reading earlier than the stamp counts as inside the guard.
            if (now < *hidden_at || now - *hidden_at < panel_reopen_guard) {
                return;
            }
        }
    }

    const ui::LogicalPosition at = place_panel(icon, monitor_for_icon(app, icon), height);
    (void)panel->set_position(at);
    (void)panel->show();
    (void)panel->set_focus();
    set_tray_highlight(app, true);
}

void hide_panel(ui::App& app) {
    if (std::optional<ui::Window> panel = app.get_window(panel_label)) {
        (void)panel->hide();
    }
    set_tray_highlight(app, false);
}

void panel_window_event(PanelState* state, const ui::Window& window, ui::WindowEvent& event) {
    std::shared_ptr<ui::App> app = window.app();
    if (!app) {
        return;
    }
    switch (event.kind()) {
    case ui::WindowEvent::Kind::unfocused: {
        std::optional<ui::Window> panel = app->get_window(panel_label);
        // A panel already hidden, by a tray click for instance, can still report lost focus.
        // Leaving here sets no stamp, so the next click is not swallowed.
        if (!panel || !is_visible(*panel)) {
            return;
        }
        if (state != nullptr) {
            const core::Instant now = state->clock();
            // Stamped before the hide, so a click that finds the panel hidden by this event also
            // finds the stamp.
            state->place.lock()->hidden_at = now;
        }
        hide_panel(*app);
        return;
    }
    case ui::WindowEvent::Kind::close_requested:
        // Without this the window would be destroyed, and toggle_panel, which does not create one,
        // would have nothing left to show.
        event.prevent_close();
        hide_panel(*app);
        return;
    default:
        return;
    }
}

void note_panel_height(const Services& services, double height) {
    // Zero, negative and NaN heights fail this test and leave the last good height in place for
    // the next placement.
    if (auto state = services.panel; state && height > 0) {
        state->place.lock()->height = height;
    }
}

} // namespace kiv::shell
