/*
 * Builds item descriptions and forwards the operations of the menu and item handles to the app's
 * menu registry. A handle carries just a number and a weak reference to the app. Each operation
 * first locks that reference, which keeps the app alive for the length of the call, and fails with
 * one common error once the app is gone.
 */
#include "platform/menu.h"

#include "platform/app.h"
#include "platform/menu_registry.h"

namespace kiv::platform::ui {

namespace {

// Also what a default-constructed handle answers, since its weak reference is empty from the
// start.
base::Error app_ended() {
    return base::fail("the app has ended");
}

} // namespace

MenuItemSpec MenuItemSpec::plain(std::string id, std::string text, bool enabled,
                                 std::string accelerator) {
    MenuItemSpec spec;
    spec.kind = MenuItemKind::normal;
    spec.id = std::move(id);
    spec.text = std::move(text);
    spec.enabled = enabled;
    spec.accelerator = std::move(accelerator);
    return spec;
}

MenuItemSpec MenuItemSpec::check(std::string id, std::string text, bool enabled, bool checked,
                                 std::string accelerator) {
    // Starts from a plain item, so the fields both kinds share are filled in one place.
    MenuItemSpec spec = plain(std::move(id), std::move(text), enabled, std::move(accelerator));
    spec.kind = MenuItemKind::check;
    spec.checked = checked;
    return spec;
}

// Has no id or text; the registry drops a choice of this kind, so the empty id never reaches the
// menu handler.
MenuItemSpec MenuItemSpec::separator() {
    MenuItemSpec spec;
    spec.kind = MenuItemKind::separator;
    return spec;
}

MenuItemSpec MenuItemSpec::standard(PredefinedItem item) {
    MenuItemSpec spec;
    spec.kind = MenuItemKind::predefined;
    spec.predefined = item;
    return spec;
}

base::Status MenuItem::set_text(const std::string& text) const {
    auto app = app_.lock();
    if (!app) {
        return app_ended();
    }
    const ItemId item = item_;
    // The lambda borrows the caller's text by reference, so it must have run by the time call()
    // returns.
    return app->menu_registry().call([&](Backend& b) { return b.item_set_text(item, text); });
}

base::Status MenuItem::set_enabled(bool enabled) const {
    auto app = app_.lock();
    if (!app) {
        return app_ended();
    }
    const ItemId item = item_;
    return app->menu_registry().call([&](Backend& b) { return b.item_set_enabled(item, enabled); });
}

base::Status MenuItem::set_checked(bool checked) const {
    auto app = app_.lock();
    if (!app) {
        return app_ended();
    }
    const ItemId item = item_;
    return app->menu_registry().call([&](Backend& b) { return b.item_set_checked(item, checked); });
}

base::Status Menu::append(const MenuItem& item) const {
    auto app = app_.lock();
    if (!app) {
        return app_ended();
    }
    // No position means the end, worked out by the registry on the main thread: a length read here
    // could be out of date by then.
    return app->menu_registry().insert(menu_, item.item(), std::nullopt);
}

base::Status Menu::insert(const MenuItem& item, std::size_t position) const {
    auto app = app_.lock();
    if (!app) {
        return app_ended();
    }
    return app->menu_registry().insert(menu_, item.item(), position);
}

base::Status Menu::remove(const MenuItem& item) const {
    auto app = app_.lock();
    if (!app) {
        return app_ended();
    }
    // Takes the item out of this menu's list alone; its record in the registry stays, so the
    // handle can be inserted again.
    return app->menu_registry().remove(menu_, item.item());
}

base::Result<std::vector<MenuItem>> Menu::items() const {
    auto app = app_.lock();
    if (!app) {
        return app_ended();
    }
    return app->menu_registry().items(menu_);
}

} // namespace kiv::platform::ui
