/*
 * Turns the app's menu records into GTK widgets and GTK's activations back into choices reported
 * to the host. Menus and items are created apart and joined by insertion, which builds one widget
 * per item and menu. The item's record holds the current state, so changes go to the record first
 * and then to its widgets. A click and a keyboard shortcut both end in the widget's "activate"
 * signal, and from there in one handler that tells the host or runs the standard action. Each
 * menu's item list is kept in the same order as the children of its GTK menu.
 */
#include "platform/gtk/menus.h"

#include <algorithm>

#include "platform/gtk/accelerators.h"

namespace kiv::platform::gtk {

namespace {

base::Error no_item() {
    return base::fail("no such menu item");
}

// The standard items' titles; the items without a meaning on Linux (the
// macOS Services menu, hiding the application) exist but are never shown.
std::string predefined_text(ui::PredefinedItem item, const std::string& app) {
    using P = ui::PredefinedItem;
    switch (item) {
    case P::about:
        return "About " + app;
    case P::services:
        return "Services";
    case P::hide:
        return "Hide " + app;
    case P::hide_others:
        return "Hide Others";
    case P::show_all:
        return "Show All";
    case P::close_window:
        return "Close Window";
    case P::undo:
        return "Undo";
    case P::redo:
        return "Redo";
    case P::cut:
        return "Cut";
    case P::copy:
        return "Copy";
    case P::paste:
        return "Paste";
    case P::select_all:
        return "Select All";
    case P::minimize:
        return "Minimize";
    case P::zoom:
        return "Zoom";
    case P::fullscreen:
        return "Toggle Full Screen";
    case P::bring_all_to_front:
        return "Bring All to Front";
    case P::quit:
        return "Quit " + app;
    }
    // Reached only by a value outside the listed enumerators; the switch has no default.
    return {};
}

// The name under which make_widget() hangs the item's id on a widget and item_of_widget() finds it
// again.
constexpr const char* item_key = "kiv-menu-item";

bool shown_on_linux(ui::PredefinedItem item) {
    using P = ui::PredefinedItem;
    return item != P::services && item != P::hide && item != P::hide_others && item != P::show_all;
}

} // namespace

// Gives a copy of the id stored on the widget, or nothing for a widget that make_widget() did not
// build.
std::optional<ui::ItemId> item_of_widget(GtkWidget* widget) {
    const auto* id = static_cast<const ui::ItemId*>(g_object_get_data(G_OBJECT(widget), item_key));
    if (id == nullptr) {
        return std::nullopt;
    }
    return *id;
}

// What one signal connection needs to find its way back to the store. Each connection owns its
// own, and GLib deletes it when the handler is disconnected or the widget goes.
struct MenuStore::Activation {
    MenuStore* store;
    ui::ItemId item;
};

MenuStore::MenuStore(Shared& shared, std::function<void(ui::PredefinedItem)> predefined)
    : shared_(shared), predefined_(std::move(predefined)) {}

MenuStore::~MenuStore() {
    // A submenu goes with the item it hangs from: loosen them first, so each
    // menu is destroyed once, by its own record.
    for (auto& [id, item] : items_) {
        // The widgets are still alive here, as the menus that hold them are destroyed further
        // down. Disconnecting first keeps the teardown from calling into a store that is half
        // gone.
        for (Placement& p : item.placements) {
            if (p.handler != 0) {
                g_signal_handler_disconnect(p.widget, p.handler);
            }
            if (item.spec.kind == ui::MenuItemKind::submenu) {
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(p.widget), nullptr);
            }
        }
    }
    for (auto& [id, menu] : menus_) {
        // Destroying the menu takes its item widgets along; the unref then gives up the reference
        // that create_menu() took.
        gtk_widget_destroy(menu.menu);
        g_object_unref(menu.menu);
    }
}

base::Status MenuStore::create_menu(ui::MenuId menu) {
    if (menus_.count(menu)) {
        return base::fail("the menu exists already");
    }
    GtkWidget* widget = gtk_menu_new();
    // A new menu starts with a floating reference. Sinking it makes the store an owner, so the
    // pointer stays valid while the menu is attached to an item and detached again.
    g_object_ref_sink(widget);
    menus_[menu] = Menu{widget, {}};
    return {};
}

// Builds the record aside and stores it last, so a failed call leaves nothing behind. No widget is
// made yet; that happens once for each insert().
base::Status MenuStore::create_item(ui::ItemId item, const ui::MenuItemSpec& spec) {
    if (items_.count(item)) {
        return base::fail("the menu item exists already");
    }
    Item record;
    record.spec = spec;
    // A submenu must exist before the item that opens it. Since menus are not erased while the
    // store lives, later lookups of spec.submenu can rely on it.
    if (spec.kind == ui::MenuItemKind::submenu && !menus_.count(spec.submenu)) {
        return base::fail("no such menu");
    }
    // Accelerators on other kinds are ignored: key stays 0, which the rest of the store reads as
    // "no shortcut".
    if (!spec.accelerator.empty() &&
        (spec.kind == ui::MenuItemKind::normal || spec.kind == ui::MenuItemKind::check)) {
        KIV_TRY_LET(accelerator, gtk_accelerator(spec.accelerator));
        gtk_accelerator_parse(accelerator->c_str(), &record.key, &record.modifiers);
        // GTK reports text it cannot parse by setting the key to 0.
        if (record.key == 0) {
            return base::fail("invalid accelerator \"" + spec.accelerator + "\"");
        }
    }
    items_[item] = std::move(record);
    return {};
}

// Builds a widget for one placement from the record as it stands now, so an item inserted after a
// change of text, mark or state shows the latest. Fills in placement.handler as well, but leaves
// adding the widget to a menu and recording the placement to insert().
GtkWidget* MenuStore::make_widget(ui::ItemId item, Item& record, Placement& placement) {
    const ui::MenuItemSpec& spec = record.spec;
    GtkWidget* widget = nullptr;
    switch (spec.kind) {
    case ui::MenuItemKind::separator:
        widget = gtk_separator_menu_item_new();
        break;
    case ui::MenuItemKind::check:
        widget = gtk_check_menu_item_new_with_label(spec.text.c_str());
        // Set before the "activate" handler is connected below: setting a mark activates the item
        // in GTK, and the starting state must not be reported as a choice.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), spec.checked);
        break;
    case ui::MenuItemKind::predefined:
        widget = gtk_menu_item_new_with_label(
            predefined_text(spec.predefined, shared_.application_name).c_str());
        break;
    case ui::MenuItemKind::normal:
    case ui::MenuItemKind::submenu:
        widget = gtk_menu_item_new_with_label(spec.text.c_str());
        break;
    }
    // The widget owns this copy of the id and deletes it when the data goes.
    g_object_set_data_full(G_OBJECT(widget), item_key, new ui::ItemId(item),
                           [](gpointer id) { delete static_cast<ui::ItemId*>(id); });
    if (spec.kind == ui::MenuItemKind::submenu) {
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), menus_.at(spec.submenu).menu);
    }
    gtk_widget_set_sensitive(widget, spec.enabled);
    if (record.key != 0) {
        // This only draws the shortcut beside the text; the key itself is matched in shortcut().
        if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget)); GTK_IS_ACCEL_LABEL(label)) {
            gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), record.key, record.modifiers);
        }
    }
    if (spec.kind == ui::MenuItemKind::predefined && !shown_on_linux(spec.predefined)) {
        // A new widget starts hidden, and this keeps a gtk_widget_show_all() on the menu from
        // revealing it. It still counts as a child, so positions stay in step with the menu's item
        // list.
        gtk_widget_set_no_show_all(widget, TRUE);
    } else {
        gtk_widget_show(widget);
    }
    if (spec.kind != ui::MenuItemKind::separator && spec.kind != ui::MenuItemKind::submenu) {
        // Connected to run after GTK's own handling, so activated() reads a check mark that has
        // already been toggled. Separators and submenu items get no handler and keep the id 0,
        // which the cleanup code tests for.
        placement.handler = g_signal_connect_data(
            widget, "activate", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                auto* a = static_cast<Activation*>(data);
                a->store->activated(a->item, w);
            }),
            new Activation{this, item},
            [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); },
            G_CONNECT_AFTER);
    }
    return widget;
}

// Makes all its checks before it builds a widget, so a refused insertion changes neither the
// records nor the GTK menu.
base::Status MenuStore::insert(ui::MenuId menu, ui::ItemId item, std::size_t position) {
    auto m = menus_.find(menu);
    auto i = items_.find(item);
    if (m == menus_.end() || i == items_.end()) {
        return base::fail("no such menu or item");
    }
    // A position equal to the size appends: with three items, 0 to 3 are accepted and 4 is
    // refused.
    if (position > m->second.items.size()) {
        return base::fail("the item cannot go there");
    }
    // An item sits in a menu at most once, which lets remove() and shortcut() identify a placement
    // by its menu alone.
    if (std::find(m->second.items.begin(), m->second.items.end(), item) != m->second.items.end()) {
        return base::fail("the item is in the menu already");
    }
    Item& record = i->second;
    if (record.spec.kind == ui::MenuItemKind::submenu) {
        if (record.spec.submenu == menu) {
            return base::fail("a menu cannot hold itself");
        }
        // A GTK menu can be attached to one widget at a time. This also refuses a second placement
        // of the same submenu item.
        if (gtk_menu_get_attach_widget(GTK_MENU(menus_.at(record.spec.submenu).menu)) != nullptr) {
            return base::fail("the submenu is in another menu already");
        }
    }
    Placement placement;
    placement.menu = menu;
    placement.widget = make_widget(item, record, placement);
    // The same position serves the GTK menu and the item list below; the two must change together
    // or later insertions land in the wrong place.
    gtk_menu_shell_insert(GTK_MENU_SHELL(m->second.menu), placement.widget,
                          static_cast<gint>(position));
    record.placements.push_back(placement);
    m->second.items.insert(m->second.items.begin() + static_cast<std::ptrdiff_t>(position), item);
    return {};
}

// Takes away the item's widget in this one menu. The record and its other placements stay, so the
// item can be inserted again.
base::Status MenuStore::remove(ui::MenuId menu, ui::ItemId item) {
    auto m = menus_.find(menu);
    auto i = items_.find(item);
    if (m == menus_.end() || i == items_.end()) {
        return base::fail("no such menu or item");
    }
    auto& placements = i->second.placements;
    auto p = std::find_if(placements.begin(), placements.end(),
                          [&](const Placement& pl) { return pl.menu == menu; });
    if (p == placements.end()) {
        return base::fail("the item is not in the menu");
    }
    if (i->second.spec.kind == ui::MenuItemKind::submenu) {
        // The submenu stays usable: destroying its item would take it along.
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(p->widget), nullptr);
    }
    // Disconnecting also frees the Activation that belongs to this widget.
    if (p->handler != 0) {
        g_signal_handler_disconnect(p->widget, p->handler);
    }
    gtk_widget_destroy(p->widget);
    placements.erase(p);
    auto& list = m->second.items;
    // The item is in the list whenever a placement for the menu was found, as insert() adds both,
    // so the search result can be erased without a test.
    list.erase(std::find(list.begin(), list.end(), item));
    return {};
}

base::Status MenuStore::set_text(ui::ItemId item, const std::string& text) {
    auto i = items_.find(item);
    if (i == items_.end()) {
        return no_item();
    }
    const ui::MenuItemKind kind = i->second.spec.kind;
    if (kind == ui::MenuItemKind::separator || kind == ui::MenuItemKind::predefined) {
        return base::fail("the item has no text of its own");
    }
    // The record is changed even when the item has no widgets; the next insert() takes its text
    // from there.
    i->second.spec.text = text;
    for (const Placement& p : i->second.placements) {
        gtk_menu_item_set_label(GTK_MENU_ITEM(p.widget), text.c_str());
    }
    return {};
}

base::Status MenuStore::set_enabled(ui::ItemId item, bool enabled) {
    auto i = items_.find(item);
    if (i == items_.end()) {
        return no_item();
    }
    // Besides the widgets' look, this flag decides whether shortcut() considers the item and
    // whether activated() reports it.
    i->second.spec.enabled = enabled;
    for (const Placement& p : i->second.placements) {
        gtk_widget_set_sensitive(p.widget, enabled);
    }
    return {};
}

base::Status MenuStore::set_checked(ui::ItemId item, bool checked) {
    auto i = items_.find(item);
    // An item of another kind gets the same error as an unknown one. Check items have a handler on
    // each widget, so the blocking below has a valid id to work with.
    if (i == items_.end() || i->second.spec.kind != ui::MenuItemKind::check) {
        return base::fail("no such check item");
    }
    i->second.spec.checked = checked;
    for (const Placement& p : i->second.placements) {
        // Setting the mark activates the item in GTK; that is no choice of
        // the user's.
        g_signal_handler_block(p.widget, p.handler);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(p.widget), checked);
        g_signal_handler_unblock(p.widget, p.handler);
    }
    return {};
}

base::Status MenuStore::set_app_menu(ui::MenuId menu) {
    if (!menus_.count(menu)) {
        return base::fail("no such menu");
    }
    // Replaces an earlier choice. Only the id is kept, so items inserted into the menu later are
    // found by shortcut() too.
    app_menu_ = menu;
    return {};
}

// The store keeps ownership: the pointer is borrowed and lasts as long as the store. An unknown id
// gives null.
GtkMenu* MenuStore::gtk_menu(ui::MenuId menu) const {
    auto m = menus_.find(menu);
    return m == menus_.end() ? nullptr : GTK_MENU(m->second.menu);
}

// Searches the app menu for an enabled item whose key and modifiers fit the event, and activates
// its widget as a click would. The first match wins. Without an app menu, or without an event
// window to take the display from, no key is a shortcut.
bool MenuStore::shortcut(const GdkEventKey* event) {
    if (!app_menu_ || event->window == nullptr) {
        return false;
    }
    GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(event->window));
    const GdkModifierType mask = gtk_accelerator_get_default_mod_mask();
    GdkModifierType state = GdkModifierType(event->state);
    // Both sides of the comparison get their virtual modifiers (Super, Hyper, Meta) filled in and
    // are then cut to the modifiers that count in shortcuts. Ctrl+S pressed with Num Lock on is
    // thus still Ctrl+S.
    gdk_keymap_add_virtual_modifiers(keymap, &state);
    state = GdkModifierType(state & mask);
    // The app menu and its submenus, breadth first.
    std::vector<ui::MenuId> todo{*app_menu_};
    // The list grows while it is walked, hence the index instead of an iterator. The limit of 64
    // menus bounds the walk however the submenus are nested.
    for (std::size_t n = 0; n < todo.size() && n < 64; ++n) {
        auto m = menus_.find(todo[n]);
        if (m == menus_.end()) {
            continue;
        }
        for (ui::ItemId id : m->second.items) {
            Item& item = items_.at(id);
            if (item.spec.kind == ui::MenuItemKind::submenu) {
                todo.push_back(item.spec.submenu);
                continue;
            }
            // A disabled item does not use up the key: the search goes on, and another item with
            // the same shortcut may take it.
            if (item.key == 0 || !item.spec.enabled) {
                continue;
            }
            GdkModifierType wanted = item.modifiers;
            gdk_keymap_add_virtual_modifiers(keymap, &wanted);
            if (GdkModifierType(wanted & mask) != state) {
                continue;
            }
            // The key is matched by its symbol, or by the physical key that
            // carries the symbol (Shift turns "," into "<" on many layouts).
            bool hit = gdk_keyval_to_lower(event->keyval) == gdk_keyval_to_lower(item.key);
            GdkKeymapKey* keys = nullptr;
            gint count = 0;
            // GTK allocates the key list only when it finds entries, so it is freed inside this
            // branch. The group must agree too, so a key counts only in the keyboard layout that
            // was active for the event.
            if (!hit && gdk_keymap_get_entries_for_keyval(keymap, item.key, &keys, &count)) {
                for (gint k = 0; k < count && !hit; ++k) {
                    hit =
                        keys[k].keycode == event->hardware_keycode && keys[k].group == event->group;
                }
                g_free(keys);
            }
            if (!hit) {
                continue;
            }
            for (const Placement& p : item.placements) {
                if (p.menu == todo[n]) {
                    // Goes through the widget's "activate" signal, so a check item toggles its
                    // mark and activated() runs just as for a click.
                    gtk_menu_item_activate(GTK_MENU_ITEM(p.widget));
                    return true;
                }
            }
        }
    }
    return false;
}

// The common end of clicks and shortcuts. Standard items go to the callback given to the
// constructor, and the host is not told of them; normal and check items are reported to the host.
void MenuStore::activated(ui::ItemId item, GtkWidget* widget) {
    auto i = items_.find(item);
    if (i == items_.end()) {
        return;
    }
    Item& record = i->second;
    switch (record.spec.kind) {
    case ui::MenuItemKind::predefined:
        if (predefined_) {
            predefined_(record.spec.predefined);
        }
        return;
    case ui::MenuItemKind::check: {
        // GTK has toggled the mark of the chosen widget; the item's other
        // widgets follow it.
        const bool checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
        // The record is brought up to date before the host hears of the choice. Blocking the
        // handlers of the other widgets keeps one click from being reported once per placement.
        record.spec.checked = checked;
        for (const Placement& p : record.placements) {
            if (p.widget != widget) {
                g_signal_handler_block(p.widget, p.handler);
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(p.widget), checked);
                g_signal_handler_unblock(p.widget, p.handler);
            }
        }
        break;
    }
    case ui::MenuItemKind::normal:
        break;
    default:
        return;
    }
    // An activation that reaches a disabled item is dropped here. shared_.host must be set by the
    // time an item can be chosen, as it is used without a test.
    if (record.spec.enabled) {
        shared_.host->menu_item_chosen(item);
    }
}

} // namespace kiv::platform::gtk
