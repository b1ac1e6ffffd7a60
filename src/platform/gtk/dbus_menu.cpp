/*
 * Mirrors a GtkMenu as a dbusmenu tree, so that a host outside the process can show it and send
 * choices back. Inserted or removed items and replaced submenus schedule one full rebuild in an
 * idle callback, while changes to a label, state or visibility are copied to the existing item at
 * once. A choice by the host activates the GTK widget, so the app's usual handlers run. Signal
 * handlers hold plain pointers to this object or to widgets, so they have to be disconnected
 * before the references behind them are dropped.
 */
#include "platform/gtk/dbus_menu.h"

#include <climits>
#include <set>
#include <vector>

#include "platform/gtk/menus.h"

namespace kiv::platform::gtk {

namespace {

// dbusmenu reads "_" as the mark of a mnemonic; the GTK labels have none.
std::string escape_label(const char* label) {
    // Doubling the mark makes it literal: "save_as" is exported as "save__as". A null label
    // becomes an empty one.
    std::string out;
    for (const char* c = label != nullptr ? label : ""; *c != '\0'; ++c) {
        out += *c;
        if (*c == '_') {
            out += '_';
        }
    }
    return out;
}

// The key of the item's accelerator label as dbusmenu spells shortcuts:
// one chord of modifier names and the key's name.
GVariant* shortcut_of(GtkWidget* widget) {
    // Gives null when the item has no accelerator label or its label has no key. The caller then
    // sets no shortcut property.
    GtkWidget* label = GTK_IS_BIN(widget) ? gtk_bin_get_child(GTK_BIN(widget)) : nullptr;
    if (label == nullptr || !GTK_IS_ACCEL_LABEL(label)) {
        return nullptr;
    }
    guint key = 0;
    GdkModifierType modifiers = GdkModifierType(0);
    gtk_accel_label_get_accel(GTK_ACCEL_LABEL(label), &key, &modifiers);
    const char* name = key != 0 ? gdk_keyval_name(key) : nullptr;
    if (name == nullptr) {
        return nullptr;
    }
    GVariantBuilder chord;
    g_variant_builder_init(&chord, G_VARIANT_TYPE("as"));
    if ((modifiers & GDK_CONTROL_MASK) != 0) {
        g_variant_builder_add(&chord, "s", "Control");
    }
    if ((modifiers & GDK_MOD1_MASK) != 0) {
        g_variant_builder_add(&chord, "s", "Alt");
    }
    if ((modifiers & GDK_SHIFT_MASK) != 0) {
        g_variant_builder_add(&chord, "s", "Shift");
    }
    // The Super key can be reported as either mask, or as both, and is named once in each case.
    if ((modifiers & (GDK_SUPER_MASK | GDK_MOD4_MASK)) != 0) {
        g_variant_builder_add(&chord, "s", "Super");
    }
    g_variant_builder_add(&chord, "s", name);
    GVariantBuilder chords;
    g_variant_builder_init(&chords, G_VARIANT_TYPE("aas"));
    // A shortcut is a list of chords, so the single chord is wrapped once more: Control and Shift
    // with q become [["Control", "Shift", "q"]].
    g_variant_builder_add_value(&chords, g_variant_builder_end(&chord));
    return g_variant_builder_end(&chords);
}

} // namespace

DbusMenu::DbusMenu(GtkMenu* menu, const std::string& object_path)
    : menu_(GTK_WIDGET(g_object_ref(menu))) {
    server_ = dbusmenu_server_new(object_path.c_str());
    // Id 0 is the root of the menu in the dbusmenu protocol.
    root_ = dbusmenu_menuitem_new_with_id(0);
    // The tree is filled before it is set as root, so the server starts out with the whole menu.
    rebuild();
    dbusmenu_server_set_root(server_, root_);
}

DbusMenu::~DbusMenu() {
    // The pending idle callback holds a pointer to this object and would otherwise run after its
    // end.
    if (rebuild_source_ != 0) {
        g_source_remove(rebuild_source_);
    }
    // Has to come before root_ is released, since the tree is what keeps the items in the nodes
    // alive.
    forget_nodes();
    for (auto& [menu, handlers] : menus_) {
        for (gulong handler : {handlers.first, handlers.second}) {
            if (g_signal_handler_is_connected(menu, handler)) {
                g_signal_handler_disconnect(menu, handler);
            }
        }
        g_object_unref(menu);
    }
    g_object_unref(server_);
    g_object_unref(root_);
    g_object_unref(menu_);
}

void DbusMenu::watch_menu(GtkWidget* menu) {
    // Each rebuild visits the menus again, and without this check it would connect another pair of
    // handlers every time.
    if (menus_.count(menu)) {
        return;
    }
    // Keeps the menu valid as a map key and for disconnecting in the destructor, even after the
    // app has dropped it.
    g_object_ref(menu);
    auto changed = +[](GtkWidget*, GtkWidget*, gpointer self) {
        static_cast<DbusMenu*>(self)->schedule_rebuild();
    };
    // The swapped form passes `self` as the first argument, so the callback can leave out the
    // signal's own arguments.
    const gulong inserted = g_signal_connect_swapped(
        menu, "insert",
        G_CALLBACK(+[](gpointer self) { static_cast<DbusMenu*>(self)->schedule_rebuild(); }), this);
    const gulong removed = g_signal_connect(menu, "remove", G_CALLBACK(changed), this);
    menus_[menu] = {inserted, removed};
}

void DbusMenu::schedule_rebuild() {
    // A menu is usually changed by several inserts in a row: the export
    // follows once they are done.
    if (rebuild_source_ != 0) {
        return;
    }
    rebuild_source_ = g_idle_add(
        [](gpointer self) -> gboolean {
            auto* menu = static_cast<DbusMenu*>(self);
            // The source ends when this callback returns. A stale id would block every later
            // rebuild and make the destructor remove a source that is gone.
            menu->rebuild_source_ = 0;
            menu->rebuild();
            return G_SOURCE_REMOVE;
        },
        this);
}

void DbusMenu::forget_nodes() {
    // The nodes own a reference to the widget but none to the dbusmenu item, so this must run
    // while the items are still in the tree. The widget is released only after its handler is
    // disconnected.
    for (auto& [widget, node] : nodes_) {
        if (g_signal_handler_is_connected(widget, node.notify)) {
            g_signal_handler_disconnect(widget, node.notify);
        }
        if (g_signal_handler_is_connected(node.item, node.activated)) {
            g_signal_handler_disconnect(node.item, node.activated);
        }
        g_object_unref(widget);
    }
    nodes_.clear();
}

void DbusMenu::rebuild() {
    forget_nodes();
    // Ownership of the old children passes to this list, so they are released along with it.
    GList* old = dbusmenu_menuitem_take_children(root_);
    g_list_free_full(old, g_object_unref);
    add_children(root_, menu_);
}

void DbusMenu::add_children(DbusmenuMenuitem* parent, GtkWidget* menu) {
    watch_menu(menu);
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    std::set<int> used;
    // Starts from the ids of the nodes exported so far, which on a nested call include those of
    // the parent items.
    for (const auto& [widget, node] : nodes_) {
        used.insert(dbusmenu_menuitem_get_id(node.item));
    }
    for (GList* l = children; l != nullptr; l = l->next) {
        GtkWidget* widget = GTK_WIDGET(l->data);
        if (!GTK_IS_MENU_ITEM(widget) || nodes_.count(widget)) {
            continue;
        }
        int id = 0;
        // The item's own menu id is preferred, which keeps its number the same across rebuilds. An
        // item without one, or whose id is zero, taken or not below INT_MAX / 2, gets the next
        // spare number.
        if (auto own = item_of_widget(widget);
            own && *own > 0 && *own < INT_MAX / 2 && !used.count(static_cast<int>(*own))) {
            id = static_cast<int>(*own);
        } else {
            id = next_spare_id_++;
        }
        used.insert(id);
        DbusmenuMenuitem* item = dbusmenu_menuitem_new_with_id(id);
        Node node;
        node.item = item;
        node.widget = GTK_WIDGET(g_object_ref(widget));
        // Radio items are check items too in GTK, so the second branch handles both and picks the
        // toggle type.
        if (GTK_IS_SEPARATOR_MENU_ITEM(widget)) {
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
        } else if (GTK_IS_CHECK_MENU_ITEM(widget)) {
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                           GTK_IS_RADIO_MENU_ITEM(widget)
                                               ? DBUSMENU_MENUITEM_TOGGLE_RADIO
                                               : DBUSMENU_MENUITEM_TOGGLE_CHECK);
        }
        if (GVariant* shortcut = shortcut_of(widget)) {
            dbusmenu_menuitem_property_set_variant(item, DBUSMENU_MENUITEM_PROP_SHORTCUT, shortcut);
        }
        update(item, widget);
        // Any property change refreshes the whole item. A new submenu changes the shape of the
        // tree as well, which update does not cover, so that also schedules a rebuild.
        node.notify = g_signal_connect(
            widget, "notify", G_CALLBACK(+[](GtkWidget* w, GParamSpec* pspec, gpointer self) {
                auto* menu = static_cast<DbusMenu*>(self);
                auto it = menu->nodes_.find(w);
                if (it != menu->nodes_.end()) {
                    update(it->second.item, w);
                }
                if (g_strcmp0(pspec->name, "submenu") == 0) {
                    menu->schedule_rebuild();
                }
            }),
            this);
        // The widget itself is the callback data; the reference in the node keeps it valid until
        // forget_nodes disconnects the handler.
        node.activated =
            g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                             G_CALLBACK(+[](DbusmenuMenuitem*, guint, gpointer data) {
                                 GtkWidget* w = GTK_WIDGET(data);
                                 // The host may send a choice of an item it still showed
                                 // while it was being disabled or hidden.
                                 if (gtk_widget_get_sensitive(w) && gtk_widget_get_visible(w) &&
                                     gtk_menu_item_get_submenu(GTK_MENU_ITEM(w)) == nullptr) {
                                     gtk_menu_item_activate(GTK_MENU_ITEM(w));
                                 }
                             }),
                             widget);
        // Stored before descending, so that the nested call sees this id as used and does not
        // export the widget twice.
        nodes_[widget] = node;
        if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))) {
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                           DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
            add_children(item, submenu);
        }
        // Appended once its submenu is filled. The parent takes its own reference, so the one from
        // creation is dropped.
        dbusmenu_menuitem_child_append(parent, item);
        g_object_unref(item);
    }
    // Frees only the list cells, as the container still owns the widgets.
    g_list_free(children);
}

void DbusMenu::update(DbusmenuMenuitem* item, GtkWidget* widget) {
    // Separators have no label to export, but they can still be hidden or disabled like other
    // items.
    if (!GTK_IS_SEPARATOR_MENU_ITEM(widget)) {
        dbusmenu_menuitem_property_set(
            item, DBUSMENU_MENUITEM_PROP_LABEL,
            escape_label(gtk_menu_item_get_label(GTK_MENU_ITEM(widget))).c_str());
    }
    dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED,
                                        gtk_widget_get_sensitive(widget));
    dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_VISIBLE,
                                        gtk_widget_get_visible(widget));
    if (GTK_IS_CHECK_MENU_ITEM(widget)) {
        dbusmenu_menuitem_property_set_int(
            item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
            gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget))
                ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
    }
}

} // namespace kiv::platform::gtk
