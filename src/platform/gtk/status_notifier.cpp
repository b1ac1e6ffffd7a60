/*
 * Puts the app's tray icon on the session bus as a StatusNotifierItem and keeps track of whether a
 * host is there to draw it. Creation exports the object, then asks for a bus name and starts
 * watching for the watcher; registration goes out once both the name and the watcher are there, in
 * whichever order they come. Bus callbacks update a few flags, and one function combines them into
 * the yes or no given to the hosted handler. Hosts read the icon and texts as properties, and
 * their clicks come in as method calls passed on to the handlers. The callbacks hold a bare
 * pointer to the item, so its destructor has to undo each subscription and cancel pending calls.
 */
#include "platform/gtk/status_notifier.h"

#include <unistd.h>

#include <atomic>
#include <string_view>
#include <vector>

namespace kiv::platform::gtk {

namespace {

// Fixed for each item, unlike the bus name, which is numbered.
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/StatusNotifierItem/Menu";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
// Hosts own a name of this form while they run.
constexpr std::string_view host_name_prefix = "org.kde.StatusNotifierHost-";

// GDBus checks incoming calls against this description, so call() and property() see just the
// names and argument types listed here. A new property or method needs an entry here as well as
// code there.
constexpr const char* introspection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

GDBusInterfaceInfo* interface_info() {
    // Parsed once, on first use, and kept for the rest of the process. The XML must stay valid,
    // because the result is used without a test.
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    return node->interfaces[0];
}

// The protocol's pixmap: width, height and ARGB32 pixels in network byte
// order, not premultiplied.
GVariant* pixmap_of(GdkPixbuf* source) {
    // A null source gives an empty list, which is a valid value of the type.
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    if (source != nullptr) {
        // Either branch yields a reference of our own, an added one or a new copy, so the single
        // unref below fits both. After this, each pixel has four channels.
        GdkPixbuf* pixbuf = gdk_pixbuf_get_has_alpha(source)
                                ? GDK_PIXBUF(g_object_ref(source))
                                : gdk_pixbuf_add_alpha(source, FALSE, 0, 0, 0);
        const int width = gdk_pixbuf_get_width(pixbuf);
        const int height = gdk_pixbuf_get_height(pixbuf);
        const int stride = gdk_pixbuf_get_rowstride(pixbuf);
        const int channels = gdk_pixbuf_get_n_channels(pixbuf);
        const guchar* in = gdk_pixbuf_read_pixels(pixbuf);
        std::vector<guchar> argb;
        argb.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                // Rows may be padded, so the row offset comes from the stride and not from the
                // width. The four bytes change order from RGBA to ARGB: 10, 20, 30, 255 becomes
                // 255, 10, 20, 30.
                const guchar* p = in + y * stride + x * channels;
                argb.insert(argb.end(), {p[3], p[0], p[1], p[2]});
            }
        }
        g_object_unref(pixbuf);
        // Copies the pixels, so the vector may go out of scope; the builder takes over the
        // floating value.
        GVariant* bytes =
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        g_variant_builder_add(&list, "(ii@ay)", width, height, bytes);
    }
    // Turns the floating result into a full reference, which the item holds until its destructor.
    return g_variant_ref_sink(g_variant_builder_end(&list));
}

GVariant* no_pixmap() {
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

} // namespace

// Returns null and fills in error if the object cannot be exported. Success means only that the
// item is on the bus: whether a host shows it is learned later through the hosted handler.
std::unique_ptr<StatusNotifierItem> StatusNotifierItem::create(GDBusConnection* bus,
                                                               const Options& options,
                                                               Handlers handlers,
                                                               std::string& error) {
    std::unique_ptr<StatusNotifierItem> item(
        new StatusNotifierItem(bus, options, std::move(handlers)));
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
            static_cast<StatusNotifierItem*>(self)->call(method, parameters, invocation);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
           gpointer self) -> GVariant* {
            return static_cast<const StatusNotifierItem*>(self)->property(name);
        },
        nullptr,
        {}};
    GError* failure = nullptr;
    // The object is exported before the name is requested, so whoever learns the name finds the
    // item answering. The path is fixed, so while one item lives, a second on the same connection
    // fails here.
    item->object_ = g_dbus_connection_register_object(bus, item_path, interface_info(), &vtable,
                                                      item.get(), nullptr, &failure);
    if (item->object_ == 0) {
        error = failure != nullptr ? failure->message : "the tray item could not be exported";
        if (failure != nullptr) {
            g_error_free(failure);
        }
        // The half-built item is destroyed on return; its destructor skips the ids that are still
        // 0.
        return nullptr;
    }
    if (options.menu != nullptr) {
        item->menu_ = std::make_unique<DbusMenu>(options.menu, menu_path);
    }
    // The callbacks get this pointer. It stays the same when the unique_ptr is moved to the
    // caller, as the item itself does not move.
    StatusNotifierItem* raw = item.get();
    raw->own_ = g_bus_own_name_on_connection(
        bus, raw->bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) {
            auto* me = static_cast<StatusNotifierItem*>(self);
            me->name_acquired_ = true;
            me->register_with_watcher();
        },
        [](GDBusConnection*, const gchar*, gpointer self) {
            // Also runs when the name could not be had in the first place, and then gives the
            // hosted handler its first answer, no.
            auto* me = static_cast<StatusNotifierItem*>(self);
            me->name_acquired_ = false;
            me->registered_ = false;
            me->update_hosted();
        },
        raw, nullptr);
    raw->watch_ = g_bus_watch_name_on_connection(
        bus, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
            // A watcher that has just appeared knows nothing of this item, so earlier answers are
            // dropped, the count of refusals starts afresh and the item registers again.
            auto* me = static_cast<StatusNotifierItem*>(self);
            me->watcher_present_ = true;
            me->registered_ = false;
            me->host_registered_ = false;
            me->refusals_ = 0;
            me->register_with_watcher();
        },
        [](GDBusConnection*, const gchar*, gpointer self) {
            // GDBus also calls this at the start if nobody owns the watcher's name, so on a
            // desktop without a watcher the hosted handler still gets its answer.
            auto* me = static_cast<StatusNotifierItem*>(self);
            me->watcher_present_ = false;
            me->registered_ = false;
            me->host_registered_ = false;
            me->update_hosted();
        },
        raw, nullptr);
    // No signal name is given, so all the watcher's signals arrive and watcher_signal() picks out
    // the two that matter.
    raw->watcher_signals_ = g_dbus_connection_signal_subscribe(
        bus, watcher_name, watcher_name, nullptr, watcher_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
           GVariant*,
           gpointer self) { static_cast<StatusNotifierItem*>(self)->watcher_signal(signal); },
        raw, nullptr);
    // Not every watcher signals that a host went away, least of all one
    // that crashed: when a host's name leaves the bus, the watcher is asked
    // again.
    raw->host_names_ = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", "org.kde", G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, gpointer self) {
            const gchar* name = nullptr;
            const gchar* new_owner = nullptr;
            // The strings are borrowed from the parameters and must not be freed; the old owner is
            // skipped.
            g_variant_get(parameters, "(&s&s&s)", &name, nullptr, &new_owner);
            // The subscription matches all names under org.kde, so hosts are picked out here. An
            // empty new owner means that the name was given up, not handed on.
            if (std::string_view(name).starts_with(host_name_prefix) && *new_owner == '\0') {
                static_cast<StatusNotifierItem*>(self)->read_host_registered();
            }
        },
        raw, nullptr);
    return item;
}

StatusNotifierItem::StatusNotifierItem(GDBusConnection* bus, const Options& options,
                                       Handlers handlers)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))), options_(options),
      handlers_(std::move(handlers)) {
    // Counts across the whole process, so each item gets a bus name of its own: in process 4242
    // the first ends in "-4242-1" and the next in "-4242-2".
    static std::atomic<int> count{0};
    bus_name_ =
        "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++count);
    pixmap_ = pixmap_of(options.icon);
    // The pixels have been copied into pixmap_, so the caller's icon is not needed again and the
    // pointer is not kept.
    options_.icon = nullptr;
    cancellable_ = g_cancellable_new();
}

StatusNotifierItem::~StatusNotifierItem() {
    // A pending retry would otherwise fire with a pointer to a destroyed item.
    if (retry_ != 0) {
        g_source_remove(retry_);
    }
    // Calls still under way finish later with a cancelled error. Their callbacks test for that
    // before they touch the item, which is gone by then.
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    if (watcher_signals_ != 0) {
        g_dbus_connection_signal_unsubscribe(bus_, watcher_signals_);
    }
    if (host_names_ != 0) {
        g_dbus_connection_signal_unsubscribe(bus_, host_names_);
    }
    if (watch_ != 0) {
        g_bus_unwatch_name(watch_);
    }
    // The name is given up before the menu and the object go, the reverse of the order in
    // create().
    if (own_ != 0) {
        g_bus_unown_name(own_);
    }
    menu_.reset();
    if (object_ != 0) {
        g_dbus_connection_unregister_object(bus_, object_);
    }
    g_variant_unref(pixmap_);
    g_object_unref(bus_);
}

void StatusNotifierItem::set_tooltip(const std::string& text) {
    if (text == options_.tooltip) {
        return;
    }
    options_.tooltip = text;
    // The signal carries no text: it tells hosts to read the ToolTip property again, so the new
    // text has to be stored before it is sent.
    emit("NewToolTip");
}

void StatusNotifierItem::set_item_is_menu(bool on) {
    // The protocol has no signal for this one; hosts read it when they
    // next look at the item. Activate opens the menu itself meanwhile.
    options_.item_is_menu = on;
}

// Answers a host's read of one property. GDBus takes over the returned value, so each branch hands
// out a new value or an added reference.
GVariant* StatusNotifierItem::property(const gchar* name) const {
    const std::string_view n = name;
    if (n == "Category") {
        return g_variant_new_string("ApplicationStatus");
    }
    if (n == "Id") {
        return g_variant_new_string(options_.id.c_str());
    }
    if (n == "Title") {
        return g_variant_new_string(options_.title.c_str());
    }
    if (n == "Status") {
        return g_variant_new_string("Active");
    }
    if (n == "WindowId") {
        return g_variant_new_int32(0);
    }
    if (n == "IconPixmap") {
        // Without the added reference, the first read would use up the item's own and leave
        // pixmap_ dangling.
        return g_variant_ref(pixmap_);
    }
    if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") {
        return no_pixmap();
    }
    if (n == "ToolTip") {
        // The fields are an icon name, icon pixmaps, a title and a longer text; the tooltip goes
        // in as the title.
        return g_variant_new("(s@a(iiay)ss)", "", no_pixmap(), options_.tooltip.c_str(), "");
    }
    if (n == "ItemIsMenu") {
        return g_variant_new_boolean(options_.item_is_menu);
    }
    if (n == "Menu") {
        // The property has the type of an object path, which cannot be empty, so an item without a
        // menu names a placeholder path.
        return g_variant_new_object_path(menu_ ? menu_path : "/NO_DBUSMENU");
    }
    // IconThemePath, IconName and the overlay, attention and movie names:
    // the icon is the pixmap.
    return g_variant_new_string("");
}

void StatusNotifierItem::call(const gchar* method, GVariant* parameters,
                              GDBusMethodInvocation* invocation) {
    const std::string_view m = method;
    gint x = 0;
    gint y = 0;
    // Scrolling is acknowledged and otherwise ignored. It has to leave before the arguments are
    // read, because its second one is a string and does not fit "(ii)".
    if (m == "Scroll") {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    g_variant_get(parameters, "(ii)", &x, &y);
    // Answered first: a handler may open a window or a menu, and the host
    // waits for the answer.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // ContextMenu is what remains after the other two, as GDBus lets no method through that the
    // description lacks.
    const auto& handler = m == "Activate"            ? handlers_.activate
                          : m == "SecondaryActivate" ? handlers_.secondary_activate
                                                     : handlers_.context_menu;
    if (handler) {
        handler(x, y);
    }
}

void StatusNotifierItem::emit(const char* signal, GVariant* parameters) {
    // Without a destination the signal is broadcast, so any host that listens hears it.
    g_dbus_connection_emit_signal(bus_, nullptr, item_path, "org.kde.StatusNotifierItem", signal,
                                  parameters, nullptr);
}

// Safe to call at any of the events that might complete the conditions: it does nothing until the
// item has its name and a watcher is present. The answer comes later, through registered().
void StatusNotifierItem::register_with_watcher() {
    if (!name_acquired_ || !watcher_present_) {
        return;
    }
    g_dbus_connection_call(
        bus_, watcher_name, watcher_path, watcher_name, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
        cancellable_,
        [](GObject* source, GAsyncResult* result, gpointer self) {
            GError* error = nullptr;
            GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply != nullptr) {
                g_variant_unref(reply);
            }
            const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            if (error != nullptr) {
                g_error_free(error);
            }
            if (cancelled) {
                // The item is gone.
                return;
            }
            // The reply has been released above; only whether there was one matters here.
            static_cast<StatusNotifierItem*>(self)->registered(reply != nullptr);
        },
        this);
}

void StatusNotifierItem::registered(bool ok) {
    // The watcher may have left while the call was under way, in which case its late yes no longer
    // counts.
    registered_ = ok && watcher_present_;
    if (registered_) {
        // Hosted once the watcher says it has a host.
        read_host_registered();
        return;
    }
    // A watcher that refuses the item leaves the X11 tray in charge.
    update_hosted();
    // A watcher that has just taken its name may not answer yet: a few
    // more tries, a second apart.
    if (!watcher_present_ || ++refusals_ > 10 || retry_ != 0) {
        return;
    }
    retry_ = g_timeout_add_seconds(
        1,
        [](gpointer self) -> gboolean {
            auto* me = static_cast<StatusNotifierItem*>(self);
            // Cleared first, as this source ends with the callback: the destructor must not remove
            // it again, and another failure must be able to arm a new one.
            me->retry_ = 0;
            me->register_with_watcher();
            return G_SOURCE_REMOVE;
        },
        this);
}

// Asks the watcher whether it has any host, without waiting. The answer replaces host_registered_
// whatever signals said before, and update_hosted() then weighs it with the other flags.
void StatusNotifierItem::read_host_registered() {
    if (!watcher_present_) {
        return;
    }
    g_dbus_connection_call(
        bus_, watcher_name, watcher_path, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", watcher_name, "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 10000, cancellable_,
        [](GObject* source, GAsyncResult* result, gpointer self) {
            GError* error = nullptr;
            GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            if (error != nullptr) {
                g_error_free(error);
            }
            if (cancelled) {
                // The item is gone.
                return;
            }
            // A watcher that cannot say has no host as far as the tray knows.
            bool host = false;
            if (reply != nullptr) {
                GVariant* value = nullptr;
                g_variant_get(reply, "(v)", &value);
                // The type is checked first, since a watcher can put any value into the variant;
                // one that is not a boolean counts as no host.
                host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                       g_variant_get_boolean(value);
                g_variant_unref(value);
                g_variant_unref(reply);
            }
            auto* me = static_cast<StatusNotifierItem*>(self);
            me->host_registered_ = host;
            me->update_hosted();
        },
        this);
}

void StatusNotifierItem::watcher_signal(const gchar* signal) {
    const std::string_view s = signal;
    if (s == "StatusNotifierHostRegistered") {
        // Noted even before the item is registered, though it is reported only afterwards.
        host_registered_ = true;
        // Before the watcher took the item, its answer settles it.
        if (registered_) {
            update_hosted();
        }
    } else if (s == "StatusNotifierHostUnregistered") {
        // Other hosts may remain.
        read_host_registered();
    }
}

// The one place that decides whether the icon is shown: all four conditions must hold, so losing
// any one of them turns it off.
void StatusNotifierItem::update_hosted() {
    const bool on = watcher_present_ && name_acquired_ && registered_ && host_registered_;
    // Repeated results are swallowed, but answered_ lets the first one through even if it is no,
    // so the handler always learns the starting state.
    if (on == hosted_ && answered_) {
        return;
    }
    // Both are stored before the handler runs, so a call back into this function from there sees
    // the new state and does not report it twice.
    hosted_ = on;
    answered_ = true;
    if (handlers_.hosted) {
        handlers_.hosted(on);
    }
}

} // namespace kiv::platform::gtk
