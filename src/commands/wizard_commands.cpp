// The setup wizard's discovery, status, terminal and permission commands.

#include <memory>
#include <string>

#include "chat/chats.h"
#include "chat/home.h"
#include "chat/pty_exit.h"
#include "chat/pty_output.h"
#include "chat/pty_start.h"
#include "commands/arguments.h"
#include "commands/dispatcher.h"
#include "commands/handlers.h"
#include "commands/reply.h"
#include "commands/session_args.h"
#include "core/app_log.h"
#include "platform/ipc_args.h"
#include "shell/permissions.h"
#include "shell/snapshot_event.h"
#include "wizard/discovery.h"
#include "wizard/status.h"
#include "wizard/wizard_terminal.h"

namespace kiv::commands::handlers {

namespace args = ui::args;

namespace {

std::string lang_word(WizardLang lang) {
    return lang == WizardLang::tr ? "tr" : "en";
}

} // namespace

void wizard_discover(ui::App& app, ui::Invocation& call) {
    std::shared_ptr<chat::Chats> chats = app.try_get<chat::Chats>();
    wizard::DiscoveryEffects effects;
    effects.emit_snapshot = [&app] {
        shell::emit_snapshot(app);
    };
    effects.forget_chat_home = [chats] {
        if (chats) {
            chat::clear_chat_home(*chats);
        }
    };
    if (chats) {
        effects.chat_json = chats->chat_json_path;
    }
    auto discovery = run_blocking(app, internal_error,
                                  [&app, &effects] { return wizard::discover(app, effects); });
    if (!take(call, discovery) || !take(call, *discovery)) {
        return;
    }
    base::Result<std::string> reply = wizard::discovery_json(**discovery);
    if (!take(call, reply)) {
        return;
    }
    call.responder().resolve_json(std::move(*reply));
}

void wizard_status(ui::App& app, ui::Invocation& call) {
    auto lang = read_wizard_lang_arg(call);
    if (!take(call, lang)) {
        return;
    }
    // The one command that rejects with an object of code and message.
    auto reject = [&](const wizard::SetupStatusError& error) {
        call.responder().reject_json(ui::json_text(wizard::setup_status_error_json(error)));
    };
    auto status = run_blocking(app, internal_error, [&app, lang = lang_word(*lang)] {
        return wizard::read_setup_status(app, lang);
    });
    if (!status) {
        reject({"failed", status.error()});
        return;
    }
    if (const auto* error = std::get_if<wizard::SetupStatusError>(&*status)) {
        reject(*error);
        return;
    }
    call.responder().resolve_json(ui::json_text(std::get<nlohmann::json>(*status)));
}

void wizard_pty_start(ui::App& app, ui::Invocation& call) {
    auto command = args::text_list(call, "command");
    if (!take(call, command)) {
        return;
    }
    auto lang = read_wizard_lang_arg(call);
    if (!take(call, lang)) {
        return;
    }
    std::optional<TerminalArgs> terminal = take_terminal_args(call);
    if (!terminal) {
        return;
    }
    std::optional<wizard::FoundInstall> install;
    if (auto wizard = app.try_get<wizard::Wizard>()) {
        install = wizard::current_install(*wizard);
    }
    const wizard::ProcessEnv env;
    base::Result<wizard::WizardTerminalPlan> plan = wizard::plan_wizard_terminal(
        call.window_label(), install, *command, lang_word(*lang),
        [&app] { return wizard::wizard_context(app); }, env);
    if (!take(call, plan)) {
        return;
    }
    auto chats = need_chats(call);
    if (!take(call, chats)) {
        return;
    }
    const std::string label = wizard::wizard_window_label;
    const std::string text = plan->command_text;
    chat::SessionStart start;
    start.command = std::move(plan->command);
    start.cols = terminal->cols;
    start.rows = terminal->rows;
    start.sink = chat::pty_output_sink(std::move(terminal->output));
    start.on_exit = [weak_app = app.weak_from_this(), text,
                     exit = std::move(terminal->exit)](chat::PtyExit record) {
        if (auto app = weak_app.lock()) {
            core::log_app(*app, wizard::wizard_terminal_ended_line(text, record.success));
        }
        // The page may be gone; the end was logged all the same.
        (void)chat::send_pty_exit(exit, record);
    };
    {
        std::lock_guard lock((*chats)->sessions_mutex);
        auto& sessions = (*chats)->sessions;
        if (auto running = sessions.find(label); running != sessions.end() && running->second &&
                                                 !chat::session_exit_state(*running->second)) {
            call.responder().reject("A command is still running in this window.");
            return;
        }
        auto session = chat::start_pty_session(std::move(start));
        if (!session) {
            call.responder().reject(session.error());
            return;
        }
        sessions[label] = std::move(*session);
    }
    core::log_app(app, wizard::wizard_terminal_started_line(text));
    call.responder().resolve(nullptr);
}

void wizard_permission(ui::App& app, ui::Invocation& call) {
    auto permission = shell::parse_permission(call);
    if (!take(call, permission)) {
        return;
    }
    auto request = args::boolean(call, "request");
    if (!take(call, request)) {
        return;
    }
    // Waits for the system (and with `request` for the user's answer).
    auto access = run_blocking(app, internal_error, [&app, p = *permission, r = *request] {
        return shell::query_permission(app, p, r);
    });
    if (!take(call, access)) {
        return;
    }
    call.responder().resolve(std::string(shell::access_word(*access)));
}

} // namespace kiv::commands::handlers
