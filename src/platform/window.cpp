/*
 * Turns each operation on a window handle into a call on the app's window registry. The handle
 * owns nothing: it holds a weak reference to the app, the window's id and its label. Most
 * operations go through `call`, which hands the registry a small function to run against the
 * backend, while closing and destroying use registry methods of their own because they also change
 * its list of windows.
 */
#include "platform/window.h"

#include "platform/app.h"
#include "platform/window_registry.h"

namespace kiv::platform::ui {

namespace {

// Shared by every path that finds the app gone, so callers get the same error whichever operation
// they tried.
base::Error app_ended() {
    return base::fail("the app has ended");
}

} // namespace

template <class R>
R Window::call(const std::function<R(Backend&, WindowId)>& op) const {
    // The locked pointer stays in scope until the return, so the app and its registry outlive the
    // operation even if the last other owner lets go meanwhile.
    auto app = app_.lock();
    if (!app) {
        return app_ended();
    }
    const WindowId id = id_;
    return app->window_registry().call<R>(id_, label_, [&](Backend& b) { return op(b, id); });
}

base::Status Window::show() const {
    return call<base::Status>([](Backend& b, WindowId id) { return b.show_window(id); });
}
base::Status Window::hide() const {
    return call<base::Status>([](Backend& b, WindowId id) { return b.hide_window(id); });
}
base::Status Window::unminimize() const {
    return call<base::Status>([](Backend& b, WindowId id) { return b.unminimize_window(id); });
}
base::Status Window::set_focus() const {
    return call<base::Status>([](Backend& b, WindowId id) { return b.focus_window(id); });
}
base::Status Window::set_position(Position position) const {
    return call<base::Status>(
        [&](Backend& b, WindowId id) { return b.set_window_position(id, position); });
}
base::Status Window::set_size(Size size) const {
    return call<base::Status>([&](Backend& b, WindowId id) { return b.set_window_size(id, size); });
}
base::Result<PhysicalPosition> Window::outer_position() const {
    return call<base::Result<PhysicalPosition>>(
        [](Backend& b, WindowId id) { return b.window_outer_position(id); });
}
base::Result<double> Window::scale_factor() const {
    return call<base::Result<double>>(
        [](Backend& b, WindowId id) { return b.window_scale_factor(id); });
}
base::Result<bool> Window::is_visible() const {
    return call<base::Result<bool>>(
        [](Backend& b, WindowId id) { return b.window_is_visible(id); });
}
base::Result<bool> Window::is_focused() const {
    return call<base::Result<bool>>(
        [](Backend& b, WindowId id) { return b.window_is_focused(id); });
}

base::Status Window::close() const {
    auto app = app_.lock();
    if (!app) {
        return app_ended();
    }
    // Success means that the request was queued; a handler may still refuse it, and the window can
    // exist after this returns.
    return app->window_registry().close(id_, label_);
}

base::Status Window::destroy() const {
    auto app = app_.lock();
    if (!app) {
        return app_ended();
    }
    return app->window_registry().destroy(id_, label_);
}

} // namespace kiv::platform::ui
