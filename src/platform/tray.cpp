/*
 * Each setter locks the weak app reference, which keeps the app alive for the length of the call,
 * and passes the menu registry a lambda that does the work on the Backend it is given. Once the
 * app is gone, the setter returns an error.
 */
#include "platform/tray.h"

#include "platform/app.h"
#include "platform/menu_registry.h"

namespace kiv::platform::ui {

namespace {

base::Error app_ended() {
    return base::fail("the app has ended");
}

} // namespace

base::Status Tray::set_tooltip(const std::string& text) const {
    auto app = app_.lock();
    // A default-constructed handle has an empty app_, so it ends here too.
    if (!app) {
        return app_ended();
    }
    const TrayId tray = tray_;
    return app->menu_registry().call([&](Backend& b) { return b.tray_set_tooltip(tray, text); });
}

base::Status Tray::set_menu_on_left_click(bool on) const {
    auto app = app_.lock();
    if (!app) {
        return app_ended();
    }
    const TrayId tray = tray_;
    return app->menu_registry().call(
        [&](Backend& b) { return b.tray_set_menu_on_left_click(tray, on); });
}

base::Status Tray::set_highlight(bool on) const {
    auto app = app_.lock();
    if (!app) {
        return app_ended();
    }
    const TrayId tray = tray_;
    return app->menu_registry().call([&](Backend& b) { return b.tray_set_highlight(tray, on); });
}

} // namespace kiv::platform::ui
