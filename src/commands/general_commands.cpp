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
    return app.open_url(parsed->href);
}

void fit_panel(ui::App& app, double height) {
    std::optional<ui::Window> panel = app.get_window(shell::panel_label);
    if (!panel) {
        return;
    }
    const double h = std::clamp(height, panel_fit_min_height, panel_fit_max_height);
    if (panel->set_size(ui::LogicalSize{panel_fit_width, h})) {
        shell::note_panel_height(app, h);
    }
}

namespace handlers {

namespace {

void answer_null(ui::Invocation& call) {
    call.responder().resolve(nullptr);
}

// A command that takes only the application and hands it on.
template <class F>
void hand_over(ui::App& app, ui::Invocation& call, F operation) {
    operation(app);
    answer_null(call);
}

base::Result<std::shared_ptr<platform::LoginItems>> need_login_items(const ui::Invocation& call) {
    return args::state<platform::LoginItems>(call, "login_items");
}

} // namespace

void quit(ui::App& app, ui::Invocation& call) {
    // The quit goes on on its own thread; the page gets its answer first.
    shell::quit_app(app, false);
    answer_null(call);
}

void snapshot(ui::App&, ui::Invocation& call) {
    auto core = need_core(call);
    KIV_TAKE(call, core);
    reply_snapshot(call.responder(), core::build_snapshot(**core));
}

void log_tail(ui::App&, ui::Invocation& call) {
    auto core = need_core(call);
    KIV_TAKE(call, core);
    auto lines = read_lines_arg(call);
    KIV_TAKE(call, lines);
    call.responder().resolve(nlohmann::json(read_log_tail(*(*core)->logger, *lines)));
}

void open_log(ui::App& app, ui::Invocation& call) {
    hand_over(app, call, core::open_app_log);
}

void new_chat(ui::App& app, ui::Invocation& call) {
    hand_over(app, call, shell::open_chat_window);
}

void panel_fit(ui::App& app, ui::Invocation& call) {
    auto height = args::number(call, "height");
    KIV_TAKE(call, height);
    fit_panel(app, *height);
    answer_null(call);
}

void open_link(ui::App& app, ui::Invocation& call) {
    auto url = args::text(call, "url");
    KIV_TAKE(call, url);
    if (base::Status opened = commands::open_link(app, *url); !opened) {
        call.responder().reject(opened.error());
        return;
    }
    answer_null(call);
}

void panel_hide(ui::App& app, ui::Invocation& call) {
    hand_over(app, call, shell::hide_panel);
}

void open_wizard(ui::App& app, ui::Invocation& call) {
    hand_over(app, call, shell::open_wizard_window);
}

void open_hub_log(ui::App& app, ui::Invocation& call) {
    hand_over(app, call, shell::open_hub_log);
}

void open_settings(ui::App& app, ui::Invocation& call) {
    hand_over(app, call, shell::open_settings_window);
}

void check_updates(ui::App& app, ui::Invocation& call) {
    update::check_for_update(app, true);
    answer_null(call);
}

void wizard_cancel(ui::App&, ui::Invocation& call) {
    auto wizard = args::state<wizard::Wizard>(call, "wizard");
    KIV_TAKE(call, wizard);
    (void)wizard::cancel_running_step(**wizard);
    answer_null(call);
}

void set_sleep_mode(ui::App& app, ui::Invocation& call) {
    auto core = need_core(call);
    KIV_TAKE(call, core);
    auto mode = read_sleep_mode_arg(call);
    KIV_TAKE(call, mode);
    (void)core::change_sleep_mode(**core, *mode);
    shell::emit_snapshot(app);
    reply_snapshot(call.responder(), core::build_snapshot(**core));
}

void open_login_items(ui::App& app, ui::Invocation& call) {
    if (auto items = app.try_get<platform::LoginItems>()) {
        if (base::Status opened = items->open_system_settings(); !opened) {
            core::log_app(app, "the login items could not be opened: " + opened.error());
        }
    }
    answer_null(call);
}

void set_check_updates(ui::App& app, ui::Invocation& call) {
    auto core = need_core(call);
    KIV_TAKE(call, core);
    auto on = args::boolean(call, "on");
    KIV_TAKE(call, on);
    store_check_updates(**core, *on);
    shell::emit_snapshot(app);
    reply_snapshot(call.responder(), core::build_snapshot(**core));
}

void set_launch_at_login(ui::App& app, ui::Invocation& call) {
    auto core = need_core(call);
    KIV_TAKE(call, core);
    auto items = need_login_items(call);
    KIV_TAKE(call, items);
    auto enabled = args::boolean(call, "enabled");
    KIV_TAKE(call, enabled);
    auto changed = shell::set_launch_at_login(**core, **items, *enabled);
    shell::emit_snapshot(app);
    if (!changed) {
        call.responder().reject(changed.error());
        return;
    }
    reply_snapshot(call.responder(), core::build_snapshot(**core));
}

void open_camera_settings(ui::App& app, ui::Invocation& call) {
    hand_over(app, call, shell::open_camera_privacy_settings);
}

void wizard_permission_settings(ui::App& app, ui::Invocation& call) {
    auto permission = shell::parse_permission(call);
    KIV_TAKE(call, permission);
    shell::open_permission_settings(app, *permission);
    answer_null(call);
}

} // namespace handlers

} // namespace kiv::commands
