// A StatusNotifier host's side of the session bus, for smoke.sh:
//   sni_client wait-item <seconds>            until the watcher has an item; prints it
//   sni_client wait-gone <seconds>            until the watcher has no item
//   sni_client wait-menu <label> <property>=<value> <seconds>
//                                             until the item's exported menu has an item
//                                             with this label whose property reads so
//                                             (enabled, visible: 0 or 1; toggle-state: 0 or 1)
//   sni_client menu-click <label>             chooses the menu item as a host does
//   sni_client wait-host <0|1> <seconds>      until the watcher's IsStatusNotifierHostRegistered
//                                             reads so
//   sni_client watcher                        runs a watcher of its own until SIGTERM: it
//                                             has no host until SIGUSR1 says one registered,
//                                             and none again after SIGUSR2; it says both
//                                             with the watcher's signals
// Exits 0 on success, 1 with a message otherwise.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <gio/gio.h>
#include <glib-unix.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "within.h"

namespace {

// Where an item lives on the bus. The default path stands when the watcher's entry is a bare
// service name with no path after it.
struct Entry {
    std::string service;
    std::string path = "/StatusNotifierItem";
};

// Blocks for at most 5000 ms. The reply is a new reference that the caller must release. On an
// error or a timeout the message is dropped and the result is null, so callers learn that the call
// failed but not why. A floating `args` is taken over by the call and needs no release.
GVariant* call(GDBusConnection* bus, const std::string& service, const std::string& path,
               const char* interface, const char* method, GVariant* args) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, service.c_str(), path.c_str(), interface, method, args,
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (error != nullptr) {
        g_error_free(error);
    }
    return reply;
}

// Get answers with a "(v)" tuple. Unpacking "v" gives a reference of its own to the inner value,
// so the tuple can go at once and the caller releases only what is returned.
GVariant* property(GDBusConnection* bus, const std::string& service, const std::string& path,
                   const char* interface, const char* name) {
    GVariant* reply = call(bus, service, path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", interface, name));
    if (reply == nullptr) {
        return nullptr;
    }
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    g_variant_unref(reply);
    return boxed;
}

// The first registered item: "service" or "service/path".
std::optional<Entry> first_item(GDBusConnection* bus) {
    GVariant* items = property(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                               "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems");
    // A watcher that doesn't answer reads the same as one with an empty list, so wait-gone also
    // ends when nobody owns the watcher's name.
    if (items == nullptr) {
        return std::nullopt;
    }
    std::optional<Entry> out;
    if (g_variant_n_children(items) > 0) {
        const char* text = nullptr;
        // "&s" lends a pointer into `items`, so the text is copied before `items` is released
        // below.
        g_variant_get_child(items, 0, "&s", &text);
        const std::string s = text;
        Entry e;
        // The split is at the first slash: ":1.42/org/Item" gives ":1.42" and "/org/Item". With no
        // slash `find` returns npos, `substr` takes the whole text, and the default path is kept.
        const auto slash = s.find('/');
        e.service = s.substr(0, slash);
        if (slash != std::string::npos) {
            e.path = s.substr(slash);
        }
        out = e;
    }
    g_variant_unref(items);
    return out;
}

// Menu labels mark their access key with an underscore and write a real one twice. "_Quit" becomes
// "Quit" and "a__b" becomes "a_b", so the command line can give the label as it is shown.
std::string unescape(const std::string& label) {
    std::string out;
    for (std::size_t i = 0; i < label.size(); ++i) {
        // Skips the first of the pair and lets the second fall through to the append. The length
        // check lets a single underscore at the very end go to the other branch, which drops it.
        if (label[i] == '_' && i + 1 < label.size() && label[i + 1] == '_') {
            ++i;
        } else if (label[i] == '_') {
            continue;
        }
        out += label[i];
    }
    return out;
}

// After a successful `find_label`, `properties` is a reference the holder must release. Until then
// it is null and the id is -1.
struct Found {
    int id = -1;
    GVariant* properties = nullptr;
};

// Depth first through a layout node (ia{sv}av).
bool find_label(GVariant* node, const std::string& label, Found& found) {
    gint32 id = 0;
    GVariant* properties = nullptr;
    GVariant* children = nullptr;
    // Each "@" hands out a new reference, which is why both are released at the end whether or not
    // the label matched.
    g_variant_get(node, "(i@a{sv}@av)", &id, &properties, &children);
    const char* text = nullptr;
    bool hit = false;
    // A node without a string label, such as a separator or the root, fails the lookup and is
    // passed over, but its children are still searched.
    if (g_variant_lookup(properties, "label", "&s", &text) && unescape(text) == label) {
        found.id = id;
        // This extra reference keeps the dictionary alive past the release below, and it passes to
        // the caller through `found`.
        found.properties = g_variant_ref(properties);
        hit = true;
    }
    // A node is tested before its children, and the search stops at the first hit, so of two items
    // with the same label the earlier one in the menu wins.
    for (gsize i = 0; !hit && i < g_variant_n_children(children); ++i) {
        // The children are an array of variants, so each one is unwrapped twice, out of the array
        // and out of its box, and both references are released.
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        hit = find_label(child, label, found);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(properties);
    g_variant_unref(children);
    return hit;
}

// Starts afresh on every call, from the watcher to the item to its menu, so a poll sees an item or
// layout that has changed in between. The service and path are filled in as soon as the menu's
// address is known, for a later Event call. The caller releases the `properties` of the result.
std::optional<Found> find_menu_item(GDBusConnection* bus, const std::string& label,
                                    std::string& menu_service, std::string& menu_path) {
    auto item = first_item(bus);
    if (!item) {
        return std::nullopt;
    }
    GVariant* menu = property(bus, item->service, item->path, "org.kde.StatusNotifierItem", "Menu");
    if (menu == nullptr) {
        return std::nullopt;
    }
    menu_service = item->service;
    menu_path = g_variant_get_string(menu, nullptr);
    g_variant_unref(menu);
    // In the GetLayout call, 0 is the root, -1 asks for all levels, and this empty null-terminated
    // list of names asks for all properties.
    const char* none[] = {nullptr};
    GVariant* reply = call(bus, menu_service, menu_path, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii^as)", 0, -1, none));
    if (reply == nullptr) {
        return std::nullopt;
    }
    guint32 revision = 0;
    GVariant* layout = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
    Found found;
    const bool hit = find_label(layout, label, found);
    g_variant_unref(layout);
    g_variant_unref(reply);
    if (!hit) {
        return std::nullopt;
    }
    return found;
}

// A property as the protocol's defaults read it when the item leaves it out.
int read_property(GVariant* properties, const std::string& name) {
    // The toggle state is an integer, not a boolean. When it is missing or has another type the
    // answer is -1, which matches neither 0 nor 1.
    if (name == "toggle-state") {
        gint32 v = -1;
        return g_variant_lookup(properties, "toggle-state", "i", &v) ? v : -1;
    }
    // A failed lookup leaves `v` as it was, so an item that says nothing about "enabled" or
    // "visible" reads as 1.
    gboolean v = TRUE;
    g_variant_lookup(properties, name.c_str(), "b", &v);
    return v ? 1 : 0;
}

// The watcher's side, as much of it as an item and the tests use.
struct FakeWatcher {
    GDBusConnection* bus = nullptr;
    // Entries are only ever appended, in order of registration, and `first_item` reads the front
    // one.
    std::vector<std::string> items;
    bool host = false;
    GMainLoop* loop = nullptr;

    // Keeps the property and the signals in step: the getter below reads the same `host` that is
    // set here.
    void set_host(bool on) {
        host = on;
        g_dbus_connection_emit_signal(
            bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
            on ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr,
            nullptr);
    }
};

// GDBus checks calls and property reads against this description before the handlers run. The
// method handler can therefore count on one string argument, and the getter on one of the three
// names listed here.
constexpr const char* fake_watcher_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)xml";

int run_fake_watcher(GDBusConnection* bus) {
    FakeWatcher watcher;
    watcher.bus = bus;
    watcher.loop = g_main_loop_new(nullptr, FALSE);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(fake_watcher_xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
           const gchar*, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
            auto* me = static_cast<FakeWatcher*>(data);
            const char* service = nullptr;
            g_variant_get(parameters, "(&s)", &service);
            // An item may give its object path alone: then it is the caller's.
            const std::string entry =
                service[0] == '/' ? std::string(sender) + service : std::string(service);
            // With the sender ":1.7" and the path "/org/Item" the entry is ":1.7/org/Item", the
            // form that `first_item` takes apart again.
            me->items.push_back(entry);
            g_dbus_method_invocation_return_value(invocation, nullptr);
            g_dbus_connection_emit_signal(
                connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                "StatusNotifierItemRegistered", g_variant_new("(s)", entry.c_str()), nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
           gpointer data) -> GVariant* {
            auto* me = static_cast<FakeWatcher*>(data);
            const std::string n = name;
            if (n == "IsStatusNotifierHostRegistered") {
                return g_variant_new_boolean(me->host);
            }
            if (n == "ProtocolVersion") {
                return g_variant_new_int32(0);
            }
            // The remaining property is the item list. Giving the builder its type up front lets
            // it end as a valid empty array when nothing has registered.
            GVariantBuilder list;
            g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
            for (const auto& item : me->items) {
                g_variant_builder_add(&list, "s", item.c_str());
            }
            return g_variant_builder_end(&list);
        },
        nullptr,
        {}};
    GError* error = nullptr;
    // The object is registered before the name is requested, so a client that sees the name finds
    // the object behind it. The registration keeps the address of the local `watcher`, which must
    // outlive it.
    const guint object = g_dbus_connection_register_object(
        bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, &watcher, nullptr, &error);
    if (object == 0) {
        std::fprintf(stderr, "sni_client: %s\n", error->message);
        g_error_free(error);
        return 1;
    }
    // Taken once the watcher before this one has let it go.
    const guint own = g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher",
                                                   G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                                   nullptr, nullptr);
    // GLib runs these handlers from the main loop and not inside the signal itself, so they may
    // emit on the bus. G_SOURCE_CONTINUE keeps them installed, so the host can come and go
    // repeatedly.
    g_unix_signal_add(
        SIGUSR1,
        [](gpointer data) -> gboolean {
            static_cast<FakeWatcher*>(data)->set_host(true);
            return G_SOURCE_CONTINUE;
        },
        &watcher);
    g_unix_signal_add(
        SIGUSR2,
        [](gpointer data) -> gboolean {
            static_cast<FakeWatcher*>(data)->set_host(false);
            return G_SOURCE_CONTINUE;
        },
        &watcher);
    // Quitting the loop, rather than dying from the signal, lets the cleanup below run and the
    // command exit with 0.
    g_unix_signal_add(
        SIGTERM,
        [](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
        },
        watcher.loop);
    g_main_loop_run(watcher.loop);
    g_bus_unown_name(own);
    g_dbus_connection_unregister_object(bus, object);
    g_dbus_node_info_unref(node);
    g_main_loop_unref(watcher.loop);
    return 0;
}

// Returns the exit status, so a caller can print and set its status in one expression.
int fail(const std::string& message) {
    std::fprintf(stderr, "sni_client: %s\n", message.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return fail(
            "usage: sni_client wait-item|wait-gone|wait-menu|menu-click|wait-host|watcher ...");
    }
    const std::string command = argv[1];
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) {
        return fail("no session bus");
    }
    int status = 0;
    std::string service;
    std::string path;
    if (command == "wait-item" && argc == 3) {
        std::optional<Entry> item;
        // The lambda stores what it finds, so the item from the successful poll is still there to
        // print. With 0 seconds, which `atoi` also gives for text that isn't a number, `within`
        // returns false without asking once.
        if (within(std::atoi(argv[2]), [&] { return (item = first_item(bus)).has_value(); })) {
            std::printf("%s%s\n", item->service.c_str(), item->path.c_str());
        } else {
            status = fail("no item was registered with the watcher");
        }
    } else if (command == "wait-gone" && argc == 3) {
        if (!within(std::atoi(argv[2]), [&] { return !first_item(bus).has_value(); })) {
            status = fail("the watcher still has an item");
        }
    } else if (command == "wait-menu" && argc == 5) {
        const std::string want = argv[3];
        // "toggle-state=1" splits into the name "toggle-state" and the value 1.
        const auto eq = want.find('=');
        if (eq == std::string::npos) {
            return fail("wait-menu wants <property>=<value>");
        }
        const std::string name = want.substr(0, eq);
        const int value = std::atoi(want.c_str() + eq + 1);
        // Stays at -2 if the menu item is never found, which tells that case apart in the message
        // from a missing toggle state, read as -1.
        int last = -2;
        const bool ok = within(std::atoi(argv[4]), [&] {
            auto found = find_menu_item(bus, argv[2], service, path);
            if (!found) {
                return false;
            }
            last = read_property(found->properties, name);
            g_variant_unref(found->properties);
            return last == value;
        });
        if (!ok) {
            status = fail(std::string("the menu item \"") + argv[2] + "\" has " + name + " " +
                          std::to_string(last) + ", not " + std::to_string(value));
        }
    } else if (command == "menu-click" && argc == 3) {
        // Looks once and doesn't wait, so the menu item must already be exported when this runs.
        auto found = find_menu_item(bus, argv[2], service, path);
        if (!found) {
            status = fail(std::string("no menu item \"") + argv[2] + "\"");
        } else {
            g_variant_unref(found->properties);
            // The arguments are the item's id, the event's name, its data and a timestamp.
            // `service` and `path` were filled in by `find_menu_item`.
            GVariant* reply =
                call(bus, service, path, "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", found->id, "clicked", g_variant_new_int32(0), 0u));
            if (reply == nullptr) {
                status = fail("the menu refused the event");
            } else {
                g_variant_unref(reply);
            }
        }
    } else if (command == "wait-host" && argc == 4) {
        const bool want = std::atoi(argv[2]) != 0;
        const bool ok = within(std::atoi(argv[3]), [&] {
            GVariant* host =
                property(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                         "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered");
            // No answer counts as "not yet" for either wanted value, so waiting for 0 still needs
            // a watcher that replies.
            if (host == nullptr) {
                return false;
            }
            const bool on = g_variant_get_boolean(host);
            g_variant_unref(host);
            return on == want;
        });
        if (!ok) {
            status = fail(std::string("the watcher's IsStatusNotifierHostRegistered is not ") +
                          (want ? "true" : "false"));
        }
    } else if (command == "watcher" && argc == 2) {
        status = run_fake_watcher(bus);
    } else {
        // A known command with the wrong number of arguments ends up here too.
        status = fail("unknown command " + command);
    }
    g_object_unref(bus);
    return status;
}
