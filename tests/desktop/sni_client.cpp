// A StatusNotifier host's side of the session bus, for sni_smoke.sh:
//   sni_client wait-item <seconds>            until the watcher has an item; prints it
//   sni_client wait-gone <seconds>            until the watcher has no item
//   sni_client wait-menu <label> <property>=<value> <seconds>
//                                             until the item's exported menu has an item
//                                             with this label whose property reads so
//                                             (enabled, visible: 0 or 1; toggle-state: 0 or 1)
//   sni_client menu-click <label>             chooses the menu item as a host does
// Exits 0 on success, 1 with a message otherwise.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <gio/gio.h>
#include <optional>
#include <string>
#include <thread>

#include "within.h"

namespace {

struct Entry {
    std::string service;
    std::string path = "/StatusNotifierItem";
};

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
    if (items == nullptr) {
        return std::nullopt;
    }
    std::optional<Entry> out;
    if (g_variant_n_children(items) > 0) {
        const char* text = nullptr;
        g_variant_get_child(items, 0, "&s", &text);
        const std::string s = text;
        Entry e;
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

std::string unescape(const std::string& label) {
    std::string out;
    for (std::size_t i = 0; i < label.size(); ++i) {
        if (label[i] == '_' && i + 1 < label.size() && label[i + 1] == '_') {
            ++i;
        } else if (label[i] == '_') {
            continue;
        }
        out += label[i];
    }
    return out;
}

struct Found {
    int id = -1;
    GVariant* properties = nullptr;
};

// Depth first through a layout node (ia{sv}av).
bool find_label(GVariant* node, const std::string& label, Found& found) {
    gint32 id = 0;
    GVariant* properties = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &properties, &children);
    const char* text = nullptr;
    bool hit = false;
    if (g_variant_lookup(properties, "label", "&s", &text) && unescape(text) == label) {
        found.id = id;
        found.properties = g_variant_ref(properties);
        hit = true;
    }
    for (gsize i = 0; !hit && i < g_variant_n_children(children); ++i) {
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
    if (name == "toggle-state") {
        gint32 v = -1;
        return g_variant_lookup(properties, "toggle-state", "i", &v) ? v : -1;
    }
    gboolean v = TRUE;
    g_variant_lookup(properties, name.c_str(), "b", &v);
    return v ? 1 : 0;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "sni_client: %s\n", message.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return fail("usage: sni_client wait-item|wait-gone|wait-menu|menu-click ...");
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
        const auto eq = want.find('=');
        if (eq == std::string::npos) {
            return fail("wait-menu wants <property>=<value>");
        }
        const std::string name = want.substr(0, eq);
        const int value = std::atoi(want.c_str() + eq + 1);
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
        auto found = find_menu_item(bus, argv[2], service, path);
        if (!found) {
            status = fail(std::string("no menu item \"") + argv[2] + "\"");
        } else {
            g_variant_unref(found->properties);
            GVariant* reply =
                call(bus, service, path, "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", found->id, "clicked", g_variant_new_int32(0), 0u));
            if (reply == nullptr) {
                status = fail("the menu refused the event");
            } else {
                g_variant_unref(reply);
            }
        }
    } else {
        status = fail("unknown command " + command);
    }
    g_object_unref(bus);
    return status;
}
