/*
 * Keeps the app's own record of menus, items and trays beside the toolkit's objects, and routes
 * the toolkit's events to the app's handlers. Changes run through call_on_main: check the record
 * under the mutex, release it, call the backend, then lock again and record the result. The mutex
 * is not held during backend calls or handlers, so these may come back into the registry. Because
 * changes are made on the main thread, what the first step checked is meant to hold until the
 * last. Events go the other way: they are looked up here and then posted as tasks.
 */
#include "platform/menu_registry.h"

#include <algorithm>

#include "platform/app.h"

namespace kiv::platform::ui {

MenuRegistry::MenuRegistry(App& app, Backend& backend, IdSource& ids,
                           MenuEventHandler on_menu_event)
    : app_(app), backend_(backend), ids_(ids), on_menu_event_(std::move(on_menu_event)) {}

// The way in for item operations that leave the registry's record unchanged, such as a new text or
// enabled state. The operation is captured by reference and its status handed back to the caller.
base::Status MenuRegistry::call(std::function<base::Status(Backend&)> op) {
    return app_.call_on_main([&]() -> base::Status { return op(backend_); });
}

base::Result<MenuItem> MenuRegistry::create_item(MenuItemSpec spec) {
    return app_.call_on_main([&]() -> base::Result<MenuItem> {
        if (spec.kind == MenuItemKind::submenu) {
            return base::fail("a submenu is made with create_submenu");
        }
        const ItemId item = ids_.next();
        KIV_TRY(backend_.create_menu_item(item, spec));
        std::lock_guard lock(mutex_);
        // Recorded only after the backend has made the item, so a failed creation leaves no
        // record, though its number is used up.
        items_[item] = ItemRecord{spec.id, spec.kind};
        return MenuItem(app_.weak_from_this(), item, spec.id);
    });
}

base::Result<MenuItem> MenuRegistry::create_submenu(std::string text, const Menu& menu,
                                                    bool enabled) {
    return app_.call_on_main([&]() -> base::Result<MenuItem> {
        {
            std::lock_guard lock(mutex_);
            // Checked before a number is taken or the backend is asked, so an unknown menu changes
            // nothing.
            if (!menus_.count(menu.id())) {
                return base::fail("no such menu");
            }
        }
        MenuItemSpec spec;
        spec.kind = MenuItemKind::submenu;
        spec.text = std::move(text);
        spec.enabled = enabled;
        spec.submenu = menu.id();
        const ItemId item = ids_.next();
        KIV_TRY(backend_.create_menu_item(item, spec));
        std::lock_guard lock(mutex_);
        // The empty id is never reported: item_chosen ignores submenu entries.
        items_[item] = ItemRecord{"", MenuItemKind::submenu};
        return MenuItem(app_.weak_from_this(), item, "");
    });
}

base::Result<Menu> MenuRegistry::create_menu(const std::vector<MenuItem>& items) {
    return app_.call_on_main([&]() -> base::Result<Menu> {
        const MenuId menu = ids_.next();
        KIV_TRY(backend_.create_menu(menu));
        {
            std::lock_guard lock(mutex_);
            // Indexing creates the empty list. It must exist before the loop below, as insert()
            // refuses a menu it cannot find.
            menus_[menu];
        }
        for (const MenuItem& item : items) {
            // insert() takes the mutex itself, which is why the block above has released it. An
            // item listed twice is refused there, and that error ends the creation.
            KIV_TRY(insert(menu, item.item(), std::nullopt));
        }
        return Menu(app_.weak_from_this(), menu);
    });
}

base::Status MenuRegistry::insert(MenuId menu, ItemId item, std::optional<std::size_t> position) {
    return app_.call_on_main([&]() -> base::Status {
        std::size_t at;
        {
            std::lock_guard lock(mutex_);
            auto m = menus_.find(menu);
            if (m == menus_.end() || !items_.count(item)) {
                return base::fail("no such menu or item");
            }
            if (std::find(m->second.begin(), m->second.end(), item) != m->second.end()) {
                return base::fail("the item is in the menu already");
            }
            // The end position is the current length. With three items, no position gives 3 and
            // appends, an explicit 3 does the same, and 4 is refused.
            at = position.value_or(m->second.size());
            if (at > m->second.size()) {
                return base::fail("position " + std::to_string(at) +
                                  " is past the end of the menu (" +
                                  std::to_string(m->second.size()) + " items)");
            }
        }
        // The toolkit's menu changes first; if it refuses, the list stays as it was and the two
        // still agree.
        if (auto done = backend_.menu_insert(menu, item, at); !done) {
            return done;
        }
        std::lock_guard lock(mutex_);
        auto& list = menus_[menu];
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), item);
        return {};
    });
}

base::Status MenuRegistry::remove(MenuId menu, ItemId item) {
    return app_.call_on_main([&]() -> base::Status {
        {
            std::lock_guard lock(mutex_);
            auto m = menus_.find(menu);
            if (m == menus_.end() ||
                std::find(m->second.begin(), m->second.end(), item) == m->second.end()) {
                return base::fail("the item is not in the menu");
            }
        }
        // Same order as in insert(): the list loses the entry only once the backend has let go of
        // it.
        if (auto done = backend_.menu_remove(menu, item); !done) {
            return done;
        }
        std::lock_guard lock(mutex_);
        auto& list = menus_[menu];
        list.erase(std::find(list.begin(), list.end(), item));
        return {};
    });
}

// Reads the record under the mutex without going through the main thread, so it works from the
// calling thread and never asks the toolkit.
base::Result<std::vector<MenuItem>> MenuRegistry::items(MenuId menu) {
    std::lock_guard lock(mutex_);
    auto m = menus_.find(menu);
    if (m == menus_.end()) {
        return base::fail("no such menu");
    }
    std::vector<MenuItem> out;
    for (ItemId item : m->second) {
        // insert() admits only items that have a record, so this lookup finds an existing entry.
        out.emplace_back(app_.weak_from_this(), item, items_[item].id);
    }
    return out;
}

base::Status MenuRegistry::set_app_menu(const Menu& menu) {
    return app_.call_on_main([&]() -> base::Status { return backend_.set_app_menu(menu.id()); });
}

base::Result<Tray> MenuRegistry::create_tray(TrayOptions options) {
    return app_.call_on_main([&]() -> base::Result<Tray> {
        {
            std::lock_guard lock(mutex_);
            // Tray ids must be unique because tray_by_id() looks trays up by them; menu item ids
            // may repeat.
            for (const auto& t : trays_) {
                if (t.id == options.id) {
                    return base::fail("a tray with the id " + options.id + " exists already");
                }
            }
        }
        const TrayId tray = ids_.next();
        // The icon is moved out, but the id is copied, since the record and the returned handle
        // below still need it.
        TraySpec spec{options.id,
                      std::move(options.icon),
                      options.icon_is_template,
                      options.tooltip,
                      options.menu ? std::optional<MenuId>(options.menu->id()) : std::nullopt,
                      options.menu_on_left_click};
        KIV_TRY(backend_.create_tray(tray, spec));
        std::lock_guard lock(mutex_);
        // The handler stays here and is not part of what the backend receives; the backend's
        // events find it again by number in tray_event().
        trays_.push_back(TrayRecord{tray, options.id, std::move(options.on_event)});
        return Tray(app_.weak_from_this(), tray, options.id);
    });
}

std::optional<Tray> MenuRegistry::tray_by_id(std::string_view id) const {
    std::lock_guard lock(mutex_);
    for (const auto& t : trays_) {
        if (t.id == id) {
            return Tray(app_.weak_from_this(), t.tray, t.id);
        }
    }
    return std::nullopt;
}

void MenuRegistry::item_chosen(ItemId item) {
    std::string id;
    {
        std::lock_guard lock(mutex_);
        auto it = items_.find(item);
        // Separators, predefined items and submenus have no choice to report, and an unknown
        // number is ignored too.
        if (it == items_.end() ||
            (it->second.kind != MenuItemKind::normal && it->second.kind != MenuItemKind::check)) {
            return;
        }
        id = it->second.id;
    }
    // Counted when the choice arrives, before its handler has run and whether or not the post
    // succeeds.
    choices_.fetch_add(1);
    (void)app_.post([this, id = std::move(id)] {
        if (on_menu_event_) {
            run_handler_safely("menu", [&] { on_menu_event_(app_, MenuEvent{id}); });
        }
    });
}

void MenuRegistry::tray_event(TrayId tray, const TrayEvent& event) {
    TrayEventHandler handler;
    {
        std::lock_guard lock(mutex_);
        for (const auto& t : trays_) {
            if (t.tray == tray) {
                // Copied under the mutex, so the posted task owns its handler and needs no further
                // lookup. An unknown tray, or one made without a handler, leaves it empty and
                // nothing is posted.
                handler = t.handler;
            }
        }
    }
    if (handler) {
        (void)app_.post([this, handler = std::move(handler), event] {
            run_handler_safely("tray", [&] { handler(app_, event); });
        });
    }
}

} // namespace kiv::platform::ui
