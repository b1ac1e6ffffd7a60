#pragma once

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "base/result.h"
#include "platform/gtk/shared.h"
#include "platform/menu.h"

namespace kiv::platform::gtk {

// The app's menus as GTK menus. An item is the app's record (text, state,
// accelerator); each menu that holds it shows it through a widget of its
// own, so one item may sit in several menus and leave one without the
// others. Items and menus live until the store goes.
// The app's number of the item a GTK menu item of a MenuStore shows.
std::optional<ui::ItemId> item_of_widget(GtkWidget* widget);

class MenuStore {
public:
    // `predefined` carries out a toolkit-standard item (Copy, Minimize...).
    MenuStore(Shared& shared, std::function<void(ui::PredefinedItem)> predefined);
    ~MenuStore();
    MenuStore(const MenuStore&) = delete;
    MenuStore& operator=(const MenuStore&) = delete;

    base::Status create_menu(ui::MenuId menu);
    base::Status create_item(ui::ItemId item, const ui::MenuItemSpec& spec);
    base::Status insert(ui::MenuId menu, ui::ItemId item, std::size_t position);
    base::Status remove(ui::MenuId menu, ui::ItemId item);
    base::Status set_text(ui::ItemId item, const std::string& text);
    base::Status set_enabled(ui::ItemId item, bool enabled);
    base::Status set_checked(ui::ItemId item, bool checked);
    // The app menu is not shown on Linux (the app lives in the tray and its
    // windows have no menu bar); it is the home of the app's keyboard
    // shortcuts, which work in every window.
    base::Status set_app_menu(ui::MenuId menu);
    // A key pressed in one of the app's windows: chooses the app menu's item
    // whose shortcut it is, if any, and says whether it did.
    bool shortcut(const GdkEventKey* event);

    // The GTK menu of a menu, for the tray to pop up.
    GtkMenu* gtk_menu(ui::MenuId menu) const;

private:
    struct Placement {
        ui::MenuId menu = 0;
        GtkWidget* widget = nullptr;
        gulong handler = 0;
    };
    struct Item {
        ui::MenuItemSpec spec;
        guint key = 0;
        GdkModifierType modifiers = GdkModifierType(0);
        std::vector<Placement> placements;
    };
    struct Menu {
        GtkWidget* menu = nullptr;
        std::vector<ui::ItemId> items;
    };
    struct Activation;

    GtkWidget* make_widget(ui::ItemId item, Item& record, Placement& placement);
    void activated(ui::ItemId item, GtkWidget* widget);

    Shared& shared_;
    std::function<void(ui::PredefinedItem)> predefined_;
    std::map<ui::MenuId, Menu> menus_;
    std::map<ui::ItemId, Item> items_;
    std::optional<ui::MenuId> app_menu_;
};

} // namespace kiv::platform::gtk
