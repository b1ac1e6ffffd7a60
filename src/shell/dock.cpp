/*
 * Maps whether the Dock icon should show to an activation policy and applies it; a failure goes to
 * the log, so callers needn't handle it.
 */
#include "shell/dock.h"

#include "core/app_log.h"
#include "platform/app.h"

namespace kiv::shell {

namespace ui = platform::ui;

void set_dock_visible(ui::App& app, const Services& services, bool visible) {
    const ui::ActivationPolicy policy =
        visible ? ui::ActivationPolicy::regular : ui::ActivationPolicy::accessory;
    if (base::Status set = app.set_activation_policy(policy); !set) {
        core::log_app(services.core.get(),
                      "the taskbar listing of the windows could not be changed: " + set.error());
    }
}

} // namespace kiv::shell
