#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/ui_types.h"

namespace kiv::platform::ui {

class App;

// The toolkit's own standard items, with their usual titles and actions.
// Choosing one never reaches the app's menu handler.
enum class PredefinedItem {
    about,
    services,
    hide,
    hide_others,
    show_all,
    close_window,
    undo,
    redo,
    cut,
    copy,
    paste,
    select_all,
    minimize,
    zoom,
    fullscreen,
    bring_all_to_front,
    quit,
};

enum class MenuItemKind { normal, check, separator, predefined, submenu };

// What an item is made from. `id` is the app's own name of the item
// ("hub.run"), the one the menu handler receives; several items may share
// an id (the tray menu and the app menu both have "settings").
struct MenuItemSpec {
    MenuItemKind kind = MenuItemKind::normal;
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;
    // In the toolkit-neutral syntax "CmdOrCtrl+Q", "CmdOrCtrl+,".
    std::string accelerator;
    PredefinedItem predefined = PredefinedItem::about;
    MenuId submenu = 0; // set by App::create_submenu

    static MenuItemSpec plain(std::string id, std::string text, bool enabled = true,
                              std::string accelerator = {});
    static MenuItemSpec check(std::string id, std::string text, bool enabled = true,
                              bool checked = false, std::string accelerator = {});
    static MenuItemSpec separator();
    static MenuItemSpec standard(PredefinedItem item);
};

// A handle of one menu item. Items live as long as the app, in a menu or
// out of it, so a handle kept while its item is out of the menu can put it
// back later. Operations run on the main thread (see Window).
class MenuItem {
public:
    MenuItem() = default;
    MenuItem(std::weak_ptr<App> app, ItemId item, std::string id)
        : app_(std::move(app)), item_(item), id_(std::move(id)) {}

    const std::string& id() const { return id_; }
    ItemId item() const { return item_; }

    base::Status set_text(const std::string& text) const;
    base::Status set_enabled(bool enabled) const;
    base::Status set_checked(bool checked) const;

    bool operator==(const MenuItem& other) const { return item_ == other.item_; }

private:
    std::weak_ptr<App> app_;
    ItemId item_ = 0;
    std::string id_;
};

// A handle of one menu: an ordered list of items.
class Menu {
public:
    Menu() = default;
    Menu(std::weak_ptr<App> app, MenuId menu) : app_(std::move(app)), menu_(menu) {}

    MenuId id() const { return menu_; }

    base::Status append(const MenuItem& item) const;
    // Puts the item at `position` (0 is the first entry, the number of
    // entries appends). An item already in this menu is refused.
    base::Status insert(const MenuItem& item, std::size_t position) const;
    // Takes the item out of the menu; the item itself stays usable.
    base::Status remove(const MenuItem& item) const;
    // The items in their order.
    base::Result<std::vector<MenuItem>> items() const;

private:
    std::weak_ptr<App> app_;
    MenuId menu_ = 0;
};

// A chosen item of any of the app's menus.
struct MenuEvent {
    std::string id;
};

using MenuEventHandler = std::function<void(App&, const MenuEvent&)>;

} // namespace kiv::platform::ui
