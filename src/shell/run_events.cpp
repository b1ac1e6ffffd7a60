/*
 * Turns event-loop events into app actions: the loop's end runs the shutdown, an exit without a
 * code is refused, and a reopen with no visible window leads to show_main_ui. That function first
 * looks for an open window to focus, and only without one reads the settings and chat.json to pick
 * what to open. No state is kept here between calls; it comes from Services, whose core and chats
 * may be null.
 */
#include "shell/run_events.h"

#include <memory>
#include <optional>
#include <string>

#include "base/text.h"
#include "base/utf8.h"
#include "chat/chats.h"
#include "core/core.h"
#include "core/runtime_state.h"
#include "shell/panel.h"
#include "shell/quit.h"
#include "shell/window_openers.h"

namespace kiv::shell {

namespace ui = platform::ui;

void on_run_event(ui::App& app, const Services& services, ui::RunEvent& event) {
    switch (event.kind()) {
    case ui::RunEvent::Kind::exit:
        // Finds nothing left to do when the app's own quit ran it already.
        shutdown(services);
        return;
    case ui::RunEvent::Kind::exit_requested:
        // The loop asks without a code when the last window has closed: the
        // app stays in the tray. The quit and the restart carry a code.
        if (!event.exit_code()) {
            event.prevent_exit();
        }
        return;
    case ui::RunEvent::Kind::reopen:
        if (!event.has_visible_windows()) {
            show_main_ui(app, services);
        }
        return;
    }
}

// The handler shares ownership of `services`, which must not be null: it is dereferenced at each
// event.
ui::RunEventHandler run_event_handler(std::shared_ptr<const Services> services) {
    return [services = std::move(services)](ui::App& app, ui::RunEvent& event) {
        on_run_event(app, *services, event);
    };
}

MainWindow choose_main_window(const core::Settings& settings, const hub::EnvLookup& env,
                              const std::filesystem::path& chat_json) {
    if (settings.hub.kiv_home) {
        return MainWindow::chat;
    }
    // A KIV_HOME of two spaces, or one that is not valid UTF-8, counts as unset, and chat.json
    // decides.
    if (std::optional<std::string> home = env("KIV_HOME");
        home && base::is_valid_utf8(*home) && !base::is_blank(*home)) {
        return MainWindow::chat;
    }
    const core::ChatSettings chat = core::read_chat_settings(chat_json);
    if (chat.kiv_home && !chat.kiv_home->empty()) {
        return MainWindow::chat;
    }
    return MainWindow::wizard;
}

void show_main_ui(ui::App& app, const Services& services, const hub::EnvLookup& env) {
    for (const ui::Window& window : app.windows()) {
        // A visible panel would otherwise end the search here, and no main window would open.
        if (window.label() == panel_label) {
            continue;
        }
        base::Result<bool> visible = window.is_visible();
        // A failed visibility query counts as hidden, so the search goes on.
        if (!visible || !*visible) {
            continue;
        }
        (void)window.unminimize();
        (void)window.set_focus();
        return;
    }

    std::shared_ptr<core::Core> core = services.core;
    std::shared_ptr<chat::Chats> chats = services.chats;
    // Default settings or an empty path stand in for a null part, so KIV_HOME can still select the
    // chat.
    const core::Settings settings = core ? core::clone_settings(*core) : core::Settings{};
    const std::filesystem::path chat_json = chats ? chats->chat_json_path : std::filesystem::path();
    if (choose_main_window(settings, env, chat_json) == MainWindow::chat) {
        open_chat_window(app, services);
    } else {
        open_wizard_window(app, services);
    }
}

} // namespace kiv::shell
