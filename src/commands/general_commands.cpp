/*
 * Carries out the commands for the panel, settings, logs, links and updates, mostly by passing the
 * app and its services to the part that does the work. Handlers that depend on a part fetch it
 * first and then read their arguments, so a failure in either ends the call before anything
 * changes. Those that change a setting shown in the views emit a snapshot to the windows and also
 * return one to the caller. Several others answer with success as soon as the work is handed over,
 * whatever its outcome.
 */
#include "commands/general_commands.h"

#include <algorithm>
#include <memory>

#include "commands/arguments.h"
#include "commands/handlers.h"
#include "commands/log_tail.h"
#include "commands/reply.h"
#include "commands/web_url.h"
#include "core/app_log.h"
#include "core/sleep.h"
#include "core/snapshot.h"
#include "platform/ipc_args.h"
#include "platform/login_items.h"
#include "shell/launch_at_login.h"
#include "shell/opener.h"
#include "shell/panel.h"
#include "shell/permissions.h"
#include "shell/quit.h"
#include "shell/snapshot_event.h"
#include "shell/window_openers.h"
#include "update/updates.h"
#include "wizard/wizard_state.h"

namespace kiv::commands {

namespace args = ui::args;

// The settings stay locked from the comparison through the save and the log line, so two callers
// cannot interleave between them. The lock ends with this function, before the handler builds its
// snapshot. A repeated value writes neither the file nor the log.
void store_check_updates(core::Core& core, bool on) {
    auto settings = core.settings.lock();
    if (settings->check_updates != on) {
        settings->check_updates = on;
        core::save_settings(core, *settings);
        core.log(std::string("update check: ") + (on ? "on" : "off"));
    }
}

std::string link_refusal(const std::string& url) {
    return "Only http and https links are opened, not " + url;
}

base::Status open_link(ui::App& app, const std::string& url) {
    auto parsed = parse_web_url(url);
    if (!parsed) {
        return base::fail(link_refusal(url));
    }
    // Opens the parsed address rather than the caller's text, so the system receives exactly what
    // the parser accepted.
    return app.open_url(parsed->href);
}

void fit_panel(ui::App& app, const shell::Services& services, double height) {
    std::optional<ui::Window> panel = app.get_window(shell::panel_label);
    if (!panel) {
        return;
    }
    // A page asking for 1200 gets 900, and one asking for 20 gets 80.
    const double h = std::clamp(height, panel_fit_min_height, panel_fit_max_height);
    // The height is recorded only after the resize worked, and in its clamped form, so the noted
    // value matches the window.
    if (panel->set_size(ui::LogicalSize{panel_fit_width, h})) {
        shell::note_panel_height(services, h);
    }
}

namespace handlers {

namespace {

// A command that takes only the application and its parts and hands them
// on.
template <class F>
Answer hand_over(ui::App& app, const shell::Services& services, F operation) {
    // Whatever the operation returns is dropped, so the page's success means that it was called,
    // not that a window opened.
    operation(app, services);
    return nothing();
}

// Emits the fresh snapshot to every window and answers with it too.
Answer emit_and_reply_snapshot(ui::App& app, const shell::Services& services, core::Core& core) {
    shell::emit_snapshot(app, services);
    // The reply is built separately, after the emit has returned.
    return snapshot_reply(core::build_snapshot(core));
}

} // namespace

Answer quit(ui::App& app, const shell::Services& services, ui::Invocation&) {
    // The quit goes on on its own thread; the page gets its answer first.
    shell::quit_app(app, services, false);
    return nothing();
}

Answer snapshot(ui::App&, const shell::Services& services, ui::Invocation& call) {
    KIV_TRY_LET(core, need_core(services, call));
    return snapshot_reply(core::build_snapshot(**core));
}

Answer log_tail(ui::App&, const shell::Services& services, ui::Invocation& call) {
    KIV_TRY_LET(core, need_core(services, call));
    KIV_TRY_LET(lines, read_lines_arg(call));
    return value_reply(nlohmann::json(read_log_tail(*(*core)->logger, *lines)));
}

// Unlike the handlers that use need_core, this one passes the core pointer on even when it is
// null, so a missing core does not refuse the call.
Answer open_log(ui::App& app, const shell::Services& services, ui::Invocation&) {
    core::open_app_log(app, services.core.get());
    return nothing();
}

Answer new_chat(ui::App& app, const shell::Services& services, ui::Invocation&) {
    return hand_over(app, services, shell::open_chat_window);
}

// Only an unreadable height fails the command; a missing panel or a failed resize is still
// answered as a success.
Answer panel_fit(ui::App& app, const shell::Services& services, ui::Invocation& call) {
    KIV_TRY_LET(height, args::number(call, "height"));
    fit_panel(app, services, *height);
    return nothing();
}

Answer open_link(ui::App& app, const shell::Services&, ui::Invocation& call) {
    KIV_TRY_LET(url, args::text(call, "url"));
    // The qualifier is needed: inside this namespace the plain name finds the handler itself and
    // hides the function that opens the address.
    KIV_TRY(commands::open_link(app, *url));
    return nothing();
}

Answer panel_hide(ui::App& app, const shell::Services&, ui::Invocation&) {
    shell::hide_panel(app);
    return nothing();
}

Answer open_wizard(ui::App& app, const shell::Services& services, ui::Invocation&) {
    return hand_over(app, services, shell::open_wizard_window);
}

Answer open_hub_log(ui::App& app, const shell::Services& services, ui::Invocation&) {
    return hand_over(app, services, shell::open_hub_log);
}

Answer open_settings(ui::App& app, const shell::Services& services, ui::Invocation&) {
    return hand_over(app, services, shell::open_settings_window);
}

// The answer says nothing about the result of the check.
Answer check_updates(ui::App& app, const shell::Services& services, ui::Invocation&) {
    update::check_for_update(app, services.updates, true);
    return nothing();
}

// A missing wizard part is an error, but what cancel_running_step reports is discarded, so the
// page gets the same answer either way.
Answer wizard_cancel(ui::App&, const shell::Services& services, ui::Invocation& call) {
    KIV_TRY_LET(wizard, need_part(services.wizard, call, "wizard"));
    (void)wizard::cancel_running_step(**wizard);
    return nothing();
}

// The result of the change is ignored; the page learns the mode now in force from the snapshot.
Answer set_sleep_mode(ui::App& app, const shell::Services& services, ui::Invocation& call) {
    KIV_TRY_LET(core, need_core(services, call));
    KIV_TRY_LET(mode, read_sleep_mode_arg(call));
    (void)core::change_sleep_mode(**core, *mode);
    return emit_and_reply_snapshot(app, services, **core);
}

// A failure to open the settings goes only to the log, and without a login items part nothing
// happens. The page gets a success in each case.
Answer open_login_items(ui::App&, const shell::Services& services, ui::Invocation&) {
    if (auto items = services.login_items) {
        if (base::Status opened = items->open_system_settings(); !opened) {
            core::log_app(services.core.get(),
                          "the login items could not be opened: " + opened.error());
        }
    }
    return nothing();
}

// The snapshot is emitted even when the switch already had this value and nothing was saved.
Answer set_check_updates(ui::App& app, const shell::Services& services, ui::Invocation& call) {
    KIV_TRY_LET(core, need_core(services, call));
    KIV_TRY_LET(on, args::boolean(call, "on"));
    store_check_updates(**core, *on);
    return emit_and_reply_snapshot(app, services, **core);
}

Answer set_launch_at_login(ui::App& app, const shell::Services& services, ui::Invocation& call) {
    KIV_TRY_LET(core, need_core(services, call));
    KIV_TRY_LET(items, need_part(services.login_items, call, "login_items"));
    KIV_TRY_LET(enabled, args::boolean(call, "enabled"));
    // The result is held back until the snapshot has been emitted, so the windows show the actual
    // state even when the change failed. Returning the error first would leave them with the state
    // the user had just asked for.
    auto changed = shell::set_launch_at_login(**core, **items, *enabled);
    shell::emit_snapshot(app, services);
    KIV_TRY(changed);
    return snapshot_reply(core::build_snapshot(**core));
}

Answer open_camera_settings(ui::App& app, const shell::Services& services, ui::Invocation&) {
    return hand_over(app, services, shell::open_camera_privacy_settings);
}

Answer wizard_permission_settings(ui::App& app, const shell::Services& services,
                                  ui::Invocation& call) {
    KIV_TRY_LET(permission, shell::parse_permission(call));
    shell::open_permission_settings(app, services, *permission);
    return nothing();
}

} // namespace handlers

} // namespace kiv::commands
