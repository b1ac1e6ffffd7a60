#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/ui_types.h"

namespace kiv::platform::ui {

class App;
class Backend;

enum class MediaKind { camera, microphone, camera_and_microphone };
enum class MediaDecision { allow, deny };

// The visual material behind a transparent window (the tray panel's frosted
// look); toolkits without such a material draw the window as it is.
enum class WindowEffect { none, popover };

// Everything a window is built with. Web view handlers run on the main
// thread while the window's page asks for something.
struct WindowOptions {
    std::string label;
    // The app's own content to show, as "index.html" or "index.html#chat".
    std::string page = "index.html";
    std::string title;
    LogicalSize inner_size{800, 600};
    std::optional<LogicalSize> min_inner_size;
    bool resizable = true;
    bool minimizable = true;
    bool maximizable = true;
    bool decorations = true;
    bool visible = true;
    bool transparent = false;
    bool always_on_top = false;
    bool visible_on_all_workspaces = false;
    bool focused = true;
    bool shadow = true;
    // A click on the inactive window acts at once instead of only focusing it.
    bool accept_first_mouse = false;
    WindowEffect effect = WindowEffect::none;
    double corner_radius = 0;
    // Centred on the primary monitor; otherwise at `position`, otherwise
    // wherever the window system puts a new window.
    bool center = false;
    std::optional<LogicalPosition> position;
    std::optional<Rgba> background_color;
    // True: the toolkit handles files dropped on the window itself; false:
    // the page receives the drag-and-drop events.
    bool native_file_drop = true;

    // Decides each navigation of the web view (true lets it happen). Unset:
    // every navigation is allowed.
    std::function<bool(const std::string& url)> on_navigation;
    // Decides a page's request to open another window (true lets the
    // backend's default handling go ahead). Unset: the backend's default.
    std::function<bool(const std::string& url)> on_new_window;
    // Decides a page's camera or microphone request. Unset: denied.
    std::function<MediaDecision(MediaKind)> on_media_capture;
};

// A window event. A close request can be refused by any handler that sees
// it; the other events only inform.
class WindowEvent {
public:
    enum class Kind { close_requested, destroyed, focused, unfocused };

    explicit WindowEvent(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }

    void prevent_close() { close_prevented_ = true; }
    bool close_prevented() const { return close_prevented_; }

private:
    Kind kind_;
    bool close_prevented_ = false;
};

// A handle of one window. It stays a handle of that window (not of the
// label): once the window is destroyed every operation fails with "the
// window <label> is gone", even when a new window takes the label. Every
// operation may be called from any thread; it runs on the main thread, and
// a caller on another thread waits for it (never while holding a lock the
// main thread may want).
class Window {
public:
    Window() = default;
    Window(std::weak_ptr<App> app, WindowId id, std::string label)
        : app_(std::move(app)), id_(id), label_(std::move(label)) {}

    const std::string& label() const { return label_; }
    WindowId id() const { return id_; }
    std::shared_ptr<App> app() const { return app_.lock(); }

    base::Status show() const;
    base::Status hide() const;
    base::Status unminimize() const;
    base::Status set_focus() const;
    // Asks the window to close, as its close button does: the close
    // requested event goes to the handlers, which may refuse it.
    base::Status close() const;
    // Removes the window without a close request; its destroyed event follows.
    base::Status destroy() const;
    base::Status set_position(Position position) const;
    base::Status set_size(Size size) const;
    // The top-left corner of the window's frame.
    base::Result<PhysicalPosition> outer_position() const;
    base::Result<double> scale_factor() const;
    base::Result<bool> is_visible() const;
    base::Result<bool> is_focused() const;

    bool operator==(const Window& other) const { return id_ == other.id_; }

private:
    template <class R>
    R call(const std::function<R(Backend&, WindowId)>& op) const;

    std::weak_ptr<App> app_;
    WindowId id_ = 0;
    std::string label_;
};

using WindowEventHandler = std::function<void(const Window&, WindowEvent&)>;

} // namespace kiv::platform::ui
