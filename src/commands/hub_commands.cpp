// The commands that act on the hub. Their work can take seconds (a
// supervisor tick that starts the hub, a signed request to it), so none of
// them runs on the main thread; each emits a fresh snapshot before it
// answers, whatever the outcome.

#include <memory>
#include <optional>
#include <string>

#include "commands/arguments.h"
#include "commands/handlers.h"
#include "commands/reply.h"
#include "core/snapshot.h"
#include "hub/guard_lock.h"
#include "hub/hub_switch.h"
#include "platform/ipc_args.h"
#include "shell/snapshot_event.h"

namespace kiv::commands::handlers {

namespace args = ui::args;

Answer set_run_hub(ui::App& app, const shell::Services& services, ui::Invocation& call) {
    KIV_TRY_LET(core, need_core(services, call));
    KIV_TRY_LET(on, args::boolean(call, "on"));
    std::optional<std::string> message = hub::switch_hub(**core, *on);
    shell::emit_snapshot(app, services);
    KIV_TRY_LET(reply, run_hub_reply_json(core::build_snapshot(**core), message));
    return snapshot_carrying_reply(std::move(*reply));
}

Answer save_hub_settings(ui::App& app, const shell::Services& services, ui::Invocation& call) {
    KIV_TRY_LET(core, need_core(services, call));
    KIV_TRY_LET(settings, read_hub_settings_arg(call));
    // Saved before it is checked: a problem is reported after the save.
    std::optional<std::string> problem = hub::apply_hub_settings(**core, std::move(*settings));
    shell::emit_snapshot(app, services);
    if (problem) {
        return base::fail(std::move(*problem));
    }
    return snapshot_reply(core::build_snapshot(**core));
}

Answer lock_guard(ui::App& app, const shell::Services& services, ui::Invocation& call) {
    KIV_TRY_LET(core, need_core(services, call));
    // The worker holds the app and the Core until the blocking part is done.
    auto outcome = run_blocking(app, "the lock request stopped: ",
                                [&app, &services, core = *core]() -> base::Result<core::Snapshot> {
                                    base::Status locked = hub::lock_guard_request(*core);
                                    shell::emit_snapshot(app, services);
                                    KIV_TRY(locked);
                                    return core::build_snapshot(*core);
                                });
    KIV_TRY(outcome);
    return snapshot_reply(std::move(*outcome));
}

} // namespace kiv::commands::handlers
