#include "platform/gtk/status_notifier.h"

#include <unistd.h>

#include <atomic>
#include <vector>

namespace kiv::platform::gtk {

namespace {

constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/StatusNotifierItem/Menu";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";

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
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    return node->interfaces[0];
}

// The protocol's pixmap: width, height and ARGB32 pixels in network byte
// order, not premultiplied.
GVariant* pixmap_of(GdkPixbuf* source) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    if (source != nullptr) {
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
                const guchar* p = in + y * stride + x * channels;
                argb.insert(argb.end(), {p[3], p[0], p[1], p[2]});
            }
        }
        g_object_unref(pixbuf);
        GVariant* bytes =
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        g_variant_builder_add(&list, "(ii@ay)", width, height, bytes);
    }
    return g_variant_ref_sink(g_variant_builder_end(&list));
}

GVariant* no_pixmap() {
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

} // namespace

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
    item->object_ = g_dbus_connection_register_object(bus, item_path, interface_info(), &vtable,
                                                      item.get(), nullptr, &failure);
    if (item->object_ == 0) {
        error = failure != nullptr ? failure->message : "the tray item could not be exported";
        if (failure != nullptr) {
            g_error_free(failure);
        }
        return nullptr;
    }
    if (options.menu != nullptr) {
        item->menu_ = std::make_unique<DbusMenu>(options.menu, menu_path);
    }
    StatusNotifierItem* raw = item.get();
    raw->own_ = g_bus_own_name_on_connection(
        bus, raw->bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) {
            auto* me = static_cast<StatusNotifierItem*>(self);
            me->name_acquired_ = true;
            me->register_with_watcher();
        },
        [](GDBusConnection*, const gchar*, gpointer self) {
            auto* me = static_cast<StatusNotifierItem*>(self);
            me->name_acquired_ = false;
            me->set_hosted(false);
        },
        raw, nullptr);
    raw->watch_ = g_bus_watch_name_on_connection(
        bus, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
            auto* me = static_cast<StatusNotifierItem*>(self);
            me->watcher_present_ = true;
            me->refusals_ = 0;
            me->register_with_watcher();
        },
        [](GDBusConnection*, const gchar*, gpointer self) {
            auto* me = static_cast<StatusNotifierItem*>(self);
            me->watcher_present_ = false;
            me->set_hosted(false);
            // Said even when nothing changed: the first answer of the watch
            // tells the tray that the X11 icon is needed.
            if (me->handlers_.hosted) {
                me->handlers_.hosted(false);
            }
        },
        raw, nullptr);
    return item;
}

StatusNotifierItem::StatusNotifierItem(GDBusConnection* bus, const Options& options,
                                       Handlers handlers)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))), options_(options),
      handlers_(std::move(handlers)) {
    static std::atomic<int> count{0};
    bus_name_ =
        "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++count);
    pixmap_ = pixmap_of(options.icon);
    options_.icon = nullptr;
    cancellable_ = g_cancellable_new();
}

StatusNotifierItem::~StatusNotifierItem() {
    if (retry_ != 0) {
        g_source_remove(retry_);
    }
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    if (watch_ != 0) {
        g_bus_unwatch_name(watch_);
    }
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
    emit("NewToolTip");
}

void StatusNotifierItem::set_item_is_menu(bool on) {
    // The protocol has no signal for this one; hosts read it when they
    // next look at the item. Activate opens the menu itself meanwhile.
    options_.item_is_menu = on;
}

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
        return g_variant_ref(pixmap_);
    }
    if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") {
        return no_pixmap();
    }
    if (n == "ToolTip") {
        return g_variant_new("(s@a(iiay)ss)", "", no_pixmap(), options_.tooltip.c_str(), "");
    }
    if (n == "ItemIsMenu") {
        return g_variant_new_boolean(options_.item_is_menu);
    }
    if (n == "Menu") {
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
    if (m == "Scroll") {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    g_variant_get(parameters, "(ii)", &x, &y);
    // Answered first: a handler may open a window or a menu, and the host
    // waits for the answer.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    const auto& handler = m == "Activate"            ? handlers_.activate
                          : m == "SecondaryActivate" ? handlers_.secondary_activate
                                                     : handlers_.context_menu;
    if (handler) {
        handler(x, y);
    }
}

void StatusNotifierItem::emit(const char* signal, GVariant* parameters) {
    g_dbus_connection_emit_signal(bus_, nullptr, item_path, "org.kde.StatusNotifierItem", signal,
                                  parameters, nullptr);
}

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
            static_cast<StatusNotifierItem*>(self)->registered(reply != nullptr);
        },
        this);
}

void StatusNotifierItem::registered(bool ok) {
    if (ok) {
        set_hosted(watcher_present_);
        return;
    }
    // A watcher that refuses the item leaves the X11 tray in charge.
    set_hosted(false);
    if (handlers_.hosted) {
        handlers_.hosted(false);
    }
    // A watcher that has just taken its name may not answer yet: a few
    // more tries, a second apart.
    if (!watcher_present_ || ++refusals_ > 10 || retry_ != 0) {
        return;
    }
    retry_ = g_timeout_add_seconds(
        1,
        [](gpointer self) -> gboolean {
            auto* me = static_cast<StatusNotifierItem*>(self);
            me->retry_ = 0;
            me->register_with_watcher();
            return G_SOURCE_REMOVE;
        },
        this);
}

void StatusNotifierItem::set_hosted(bool on) {
    if (hosted_ == on) {
        return;
    }
    hosted_ = on;
    if (handlers_.hosted) {
        handlers_.hosted(on);
    }
}

} // namespace kiv::platform::gtk
