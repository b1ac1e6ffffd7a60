/*
 * Moves a hub switch off the calling thread: the starter hands a shared App and a copy of the
 * services to a detached thread, which flips the switch, publishes a snapshot and then shows the
 * switch's message, if it left one.
 */
#include "shell/hub_switch_menu.h"

#include <cstdio>
#include <optional>
#include <string>

#include "core/core.h"
#include "hub/hub_switch.h"
#include "platform/posix/threads.h"
#include "shell/snapshot_event.h"

namespace kiv::shell {

void run_hub_menu_toggle(platform::ui::App& app, const Services& services, bool on) {
    std::shared_ptr<core::Core> core = services.core;
    if (!core) {
        return;
    }
    std::optional<std::string> message = hub::switch_hub(*core, on);
    // Sent with or without a message and before the dialog, so the new state does not wait for it.
    emit_snapshot(app, services);
    if (message) {
        platform::ui::MessageDialog dialog;
        dialog.kind = platform::ui::MessageKind::info;
        dialog.title = hub_switch_dialog_title;
        dialog.text = std::move(*message);
        (void)app.show_message(std::move(dialog));
    }
}

base::Status start_hub_switch_thread(std::shared_ptr<platform::ui::App> app,
                                     const Services& services, bool on) {
    // The closure owns what it uses, because the caller's references may be gone by the time the
    // thread runs.
    base::Status started = platform::posix::spawn_named_thread(
        "kiv-app-hub-switch",
        [app = std::move(app), services, on] { run_hub_menu_toggle(*app, services, on); });
    if (!started) {
        std::fprintf(stderr, "kiv-app: hub switch thread could not start: %s\n",
                     started.error().c_str());
    }
    return started;
}

} // namespace kiv::shell
