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

void set_run_hub(ui::App& app, ui::Invocation& call) {
    auto core = need_core(call);
    KIV_TAKE(call, core);
    auto on = args::boolean(call, "on");
    KIV_TAKE(call, on);
    std::optional<std::string> message = hub::switch_hub(**core, *on);
    shell::emit_snapshot(app);
    auto reply = run_hub_reply_json(core::build_snapshot(**core), message);
    KIV_TAKE(call, reply);
    call.responder().resolve_json(std::move(*reply));
}

void save_hub_settings(ui::App& app, ui::Invocation& call) {
    auto core = need_core(call);
    KIV_TAKE(call, core);
    auto settings = read_hub_settings_arg(call);
    KIV_TAKE(call, settings);
    // Saved before it is checked: a problem is reported after the save.
    std::optional<std::string> problem = hub::apply_hub_settings(**core, std::move(*settings));
    shell::emit_snapshot(app);
    if (problem) {
        call.responder().reject(*problem);
        return;
    }
    reply_snapshot(call.responder(), core::build_snapshot(**core));
}

void lock_guard(ui::App& app, ui::Invocation& call) {
    auto core = need_core(call);
    KIV_TAKE(call, core);
    // The worker holds the app and the Core until the blocking part is done.
    auto outcome = run_blocking(
        app, "the lock request stopped: ", [&app, core = *core]() -> base::Result<core::Snapshot> {
            base::Status locked = hub::lock_guard_request(*core);
            shell::emit_snapshot(app);
            KIV_TRY(locked);
            return core::build_snapshot(*core);
        });
    KIV_TAKE(call, outcome);
    reply_snapshot(call.responder(), std::move(*outcome));
}

} // namespace kiv::commands::handlers
