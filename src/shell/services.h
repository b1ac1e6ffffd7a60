#pragma once

// The app's parts: the Core, the chat windows' sessions, the self-update,
// the setup wizard, the tray menu, the panel and the system's login items
// and privacy settings. The start-up makes one Services, the setup step
// fills it on the main thread before any worker thread starts, and it stays
// as it is for the rest of the app's life. The handlers registered for menu,
// tray, window and run events and the command dispatcher hold it and hand
// it on; nothing looks a part up by its type. A part an app built for tests
// leaves out is null, and whoever needs it does without.

#include <memory>

namespace kiv::core {
class Core;
}
namespace kiv::chat {
struct Chats;
}
namespace kiv::update {
struct Updates;
}
namespace kiv::wizard {
struct Wizard;
}
namespace kiv::platform {
class LoginItems;
class Privacy;
} // namespace kiv::platform

namespace kiv::shell {

struct TrayMenu;
struct PanelState;

struct Services {
    std::shared_ptr<platform::LoginItems> login_items;
    std::shared_ptr<platform::Privacy> privacy;
    std::shared_ptr<core::Core> core;
    std::shared_ptr<chat::Chats> chats;
    std::shared_ptr<update::Updates> updates;
    std::shared_ptr<wizard::Wizard> wizard;
    std::shared_ptr<TrayMenu> tray;
    std::shared_ptr<PanelState> panel;
};

} // namespace kiv::shell
