#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/menu.h"
#include "platform/ui_types.h"

namespace kiv::platform::ui {

class App;

enum class MouseButton { left, right, middle };
enum class ButtonState { up, down };

// What happened at the tray icon; clicks carry the icon's rectangle.
struct TrayEvent {
    enum class Kind { click, double_click, enter, move, leave };
    Kind kind = Kind::click;
    MouseButton button = MouseButton::left;
    ButtonState state = ButtonState::up;
    Rect rect{PhysicalPosition{}, PhysicalSize{}};
};

using TrayEventHandler = std::function<void(App&, const TrayEvent&)>;

struct TrayOptions {
    std::string id;
    // PNG bytes.
    std::vector<std::uint8_t> icon;
    // The image is a mask the system tints to match its panel.
    bool icon_is_template = false;
    std::string tooltip;
    std::optional<Menu> menu;
    // Whether a left click opens the menu (otherwise only the secondary
    // click does, and the left click reaches the event handler).
    bool menu_on_left_click = true;
    TrayEventHandler on_event;
};

// A handle of the tray icon. Operations run on the main thread (see Window).
class Tray {
public:
    Tray() = default;
    Tray(std::weak_ptr<App> app, TrayId tray, std::string id)
        : app_(std::move(app)), tray_(tray), id_(std::move(id)) {}

    const std::string& id() const { return id_; }

    base::Status set_tooltip(const std::string& text) const;
    base::Status set_menu_on_left_click(bool on) const;
    // The pressed look the system gives the icon while its menu is open.
    base::Status set_highlight(bool on) const;

private:
    std::weak_ptr<App> app_;
    TrayId tray_ = 0;
    std::string id_;
};

} // namespace kiv::platform::ui
