#pragma once

#include <functional>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <memory>
#include <string>

#include "platform/gtk/dbus_menu.h"

namespace kiv::platform::gtk {

// A tray icon as a StatusNotifierItem on the session bus, the protocol the
// panels of current desktops host (KDE Plasma, GNOME's AppIndicator
// extension, Cinnamon, XFCE, LXQt, Wayland bars). The item is registered
// with the bus's StatusNotifierWatcher whenever one is there, again after a
// watcher restarts; `hosted` says when that changes, so the tray can fall
// back to the X11 tray while no watcher is there.
class StatusNotifierItem {
public:
    struct Handlers {
        // A primary click at (x, y) on the screen, in physical pixels.
        std::function<void(int x, int y)> activate;
        std::function<void(int x, int y)> secondary_activate;
        // The host asks the app to show its menu at (x, y).
        std::function<void(int x, int y)> context_menu;
        std::function<void(bool hosted)> hosted;
    };

    struct Options {
        std::string id;
        std::string title;
        std::string tooltip;
        // Drawn as it is: hosts do not tint.
        GdkPixbuf* icon = nullptr;
        // The menu the host draws; may be null.
        GtkMenu* menu = nullptr;
        bool item_is_menu = false;
    };

    // Exports the item on `bus` and starts watching for a watcher; fails
    // only when the object cannot be exported.
    static std::unique_ptr<StatusNotifierItem> create(GDBusConnection* bus, const Options& options,
                                                      Handlers handlers, std::string& error);
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    void set_tooltip(const std::string& text);
    void set_item_is_menu(bool on);
    // Whether a watcher has the item registered and a host to draw it.
    bool hosted() const { return hosted_; }

private:
    StatusNotifierItem(GDBusConnection* bus, const Options& options, Handlers handlers);
    GVariant* property(const gchar* name) const;
    void call(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation);
    void emit(const char* signal, GVariant* parameters = nullptr);
    void register_with_watcher();
    void registered(bool ok);
    void read_host_registered();
    void watcher_signal(const gchar* signal);
    void update_hosted();

    GDBusConnection* bus_;
    Options options_;
    Handlers handlers_;
    GVariant* pixmap_ = nullptr;
    std::string bus_name_;
    guint object_ = 0;
    guint own_ = 0;
    guint watch_ = 0;
    bool name_acquired_ = false;
    bool watcher_present_ = false;
    // The watcher took the item.
    bool registered_ = false;
    // The watcher's IsStatusNotifierHostRegistered, as last heard.
    bool host_registered_ = false;
    bool hosted_ = false;
    // Whether `hosted` has been said once: the first answer is said even
    // when it is false, for the tray to show its X11 icon.
    bool answered_ = false;
    guint watcher_signals_ = 0;
    guint host_names_ = 0;
    // Registrations refused since the watcher appeared, and the timer of
    // the next try.
    int refusals_ = 0;
    guint retry_ = 0;
    GCancellable* cancellable_ = nullptr;
    std::unique_ptr<DbusMenu> menu_;
};

} // namespace kiv::platform::gtk
