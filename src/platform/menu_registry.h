#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/app_parts.h"
#include "platform/menu.h"
#include "platform/tray.h"
#include "platform/ui_types.h"

namespace kiv::platform::ui {

class App;
class Backend;

// The app's menus, their items and the tray icon, and the handlers their
// choices and clicks go to.
class MenuRegistry {
public:
    MenuRegistry(App& app, Backend& backend, IdSource& ids, MenuEventHandler on_menu_event);

    base::Result<MenuItem> create_item(MenuItemSpec spec);
    base::Result<MenuItem> create_submenu(std::string text, const Menu& menu, bool enabled);
    base::Result<Menu> create_menu(const std::vector<MenuItem>& items);
    base::Status set_app_menu(const Menu& menu);
    base::Result<Tray> create_tray(TrayOptions options);
    std::optional<Tray> tray_by_id(std::string_view id) const;
    std::uint64_t choices() const { return choices_.load(); }

    // Runs `op` on the main thread: a change of an item or of the tray.
    base::Status call(std::function<base::Status(Backend&)> op);
    base::Status insert(MenuId menu, ItemId item, std::optional<std::size_t> position);
    base::Status remove(MenuId menu, ItemId item);
    base::Result<std::vector<MenuItem>> items(MenuId menu);

    // Main thread, from the backend.
    void item_chosen(ItemId item);
    void tray_event(TrayId tray, const TrayEvent& event);

private:
    struct ItemRecord {
        std::string id;
        MenuItemKind kind = MenuItemKind::normal;
    };
    struct TrayRecord {
        TrayId tray = 0;
        std::string id;
        TrayEventHandler handler;
    };

    App& app_;
    Backend& backend_;
    IdSource& ids_;
    MenuEventHandler on_menu_event_;
    std::atomic<std::uint64_t> choices_{0};

    mutable std::mutex mutex_;
    std::map<MenuId, std::vector<ItemId>> menus_;
    std::map<ItemId, ItemRecord> items_;
    std::vector<TrayRecord> trays_;
};

} // namespace kiv::platform::ui
