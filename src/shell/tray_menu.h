#pragma once

// The tray icon and its menu. The menu is not a view of its own: every
// snapshot the app emits is applied to it (texts, checks, enabled states,
// the guard items moving in and out) and to the icon's tooltip.

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "core/snapshot.h"
#include "platform/app.h"
#include "shell/services.h"

namespace kiv::shell {

namespace ui = platform::ui;

// The tray's id; later lookups find it by this.
inline constexpr const char* tray_id = "kiv";

// Where the first guard item goes: right after hub.crash, before hub.run.
inline constexpr std::size_t guard_items_position = 3;

// Whether each guard item is in the menu now.
struct GuardItemsInMenu {
    bool status = false;
    bool lock = false;
    bool camera = false;

    bool operator==(const GuardItemsInMenu&) const = default;
};

// Everything of a snapshot that the tray menu and the tooltip show.
struct TrayView {
    std::array<std::string, 3> lines;
    std::optional<std::string> guard_line;
    GuardItemsInMenu guard_items;
    bool hub_run = false;
    std::string sleep_summary;
    core::SleepMode sleep_mode = core::SleepMode::normal;
    bool lid_available = false;
    core::LoginStatus login = core::LoginStatus::not_registered;
    std::string tooltip;
    bool operator==(const TrayView&) const = default;
};
TrayView tray_view(const core::Snapshot& snapshot);

// The tray menu and the items that change or move (a part of the app, created
// once). The handles stay valid while an item is out of the menu, so the
// same item goes back in later.
struct TrayMenu {
    ui::Menu menu;
    ui::MenuItem hub_status;
    ui::MenuItem hub_detail;
    ui::MenuItem hub_crash;
    ui::MenuItem guard_status;
    ui::MenuItem guard_lock;
    ui::MenuItem guard_camera;
    ui::MenuItem hub_run;
    ui::MenuItem sleep_header;
    ui::MenuItem sleep_normal;
    ui::MenuItem sleep_ac;
    ui::MenuItem sleep_lid;
    ui::MenuItem login;

    // Guards only the flags; never held while a menu operation runs.
    std::mutex guard_mutex;
    GuardItemsInMenu in_menu;
    // What the menu and the tooltip show now (main thread only): a snapshot
    // that shows the same costs no menu or tray operation. Unknown at first,
    // after a failed operation and after the user chose an item (a check
    // item may have toggled its own mark): the next refresh sets everything.
    std::optional<TrayView> shown;
    std::uint64_t menu_choices_seen = 0;

    // Whether a refresh with `view` must be posted to the main thread: not
    // when the last one posted showed the same and nothing (a failed
    // operation, a chosen item) asked for a full refresh since. Any thread.
    bool needs_refresh(const TrayView& view, std::uint64_t menu_choices);
    // A refresh failed: the next snapshot is posted whatever it shows.
    void forget_posted();

private:
    std::mutex posted_mutex_;
    std::optional<TrayView> posted_;
    std::uint64_t posted_choices_ = 0;
};

// Builds the 23 items, the menu of 20 entries and the tray icon "kiv" whose
// left click goes to on_tray_icon_event. An error of any of them is the
// error (the app cannot run without its tray).
// The icon's events reach on_tray_icon_event with `services`, filled by then.
base::Result<std::shared_ptr<TrayMenu>> create_tray(ui::App& app,
                                                    std::shared_ptr<const Services> services);

// Applies one snapshot to the menu and the tooltip. Main thread only; the
// snapshot event posts it there. A failed menu operation is ignored and the
// next refresh tries again.
void refresh_tray_menu(ui::App& app, TrayMenu& tray, const core::Snapshot& snapshot);

// Which guard items a snapshot wants in the menu.
GuardItemsInMenu wanted_guard_items(const core::GuardMenu& guard);

// The tooltip: "kiv · <first status line> · <sleep summary>".
std::string tray_tooltip(const core::Snapshot& snapshot);

// A left click (released) toggles the panel under the icon; every other
// tray event is ignored.
void on_tray_icon_event(ui::App& app, const Services& services, const ui::TrayEvent& event);

// The pressed look of the icon, on while the panel shows. Does nothing
// without the tray; errors are ignored.
void set_tray_highlight(ui::App& app, bool on);

} // namespace kiv::shell
