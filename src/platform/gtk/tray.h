#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/gtk/gtk_backend.h"
#include "platform/gtk/menus.h"
#include "platform/gtk/shared.h"

namespace kiv::platform::gtk {

// The tray icons. Where the session bus has a StatusNotifierWatcher the
// icon is a StatusNotifierItem, which the panels of current desktops show;
// while no StatusNotifier host draws it (no watcher, or a watcher without a
// host), an icon of the X11 system tray (XEmbed) stands in. The X11 tray
// reports the icon's rectangle, the StatusNotifier host only the point of
// the click.
class TrayStore {
public:
    TrayStore(Shared& shared, MenuStore& menus);
    ~TrayStore();
    TrayStore(const TrayStore&) = delete;
    TrayStore& operator=(const TrayStore&) = delete;

    base::Status create(ui::TrayId tray, const ui::TraySpec& spec);
    base::Status set_tooltip(ui::TrayId tray, const std::string& text);
    base::Status set_menu_on_left_click(ui::TrayId tray, bool on);
    // GTK's tray icons have no pressed look; the state is kept and nothing
    // changes on screen.
    base::Status set_highlight(ui::TrayId tray, bool on);

    std::optional<TrayGeometry> geometry(const std::string& tray_id) const;
    // Whether the tray's menu is on screen.
    bool menu_open(const std::string& tray_id) const;

private:
    struct Tray;
    static gboolean on_button(GObject* icon, GdkEventButton* event, gpointer tray);
    // Makes or destroys the tray's X11 icon.
    void set_x11_icon(Tray& tray, bool on);
    void start_status_notifier(Tray& tray, GdkPixbuf* pixbuf);
    void status_notifier_click(Tray& tray, ui::MouseButton button, int x, int y, bool menu);
    ui::Rect icon_rect(const Tray& tray, const GdkEventButton* event) const;

    Shared& shared_;
    MenuStore& menus_;
    std::map<ui::TrayId, std::unique_ptr<Tray>> trays_;
    // The session bus, when there is one.
    GDBusConnection* bus_ = nullptr;
    bool bus_tried_ = false;
};

} // namespace kiv::platform::gtk
