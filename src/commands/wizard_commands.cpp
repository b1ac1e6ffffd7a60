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
    KIV_TAKE(call, discovery);
    KIV_TAKE(call, *discovery);
    base::Result<std::string> reply = wizard::discovery_json(**discovery);
    KIV_TAKE(call, reply);
    call.responder().resolve_json(std::move(*reply));
}

void wizard_status(ui::App& app, ui::Invocation& call) {
    auto lang = read_wizard_lang_arg(call);
    KIV_TAKE(call, lang);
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
    KIV_TAKE(call, command);
    auto lang = read_wizard_lang_arg(call);
    KIV_TAKE(call, lang);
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
    KIV_TAKE(call, plan);
    auto chats = need_chats(call);
    KIV_TAKE(call, chats);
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
        auto sessions = (*chats)->sessions.lock();
        if (auto running = sessions->find(label); running != sessions->end() && running->second &&
                                                  !chat::session_exit_state(*running->second)) {
            call.responder().reject("A command is still running in this window.");
            return;
        }
        auto session = chat::start_pty_session(std::move(start));
        if (!session) {
            call.responder().reject(session.error());
            return;
        }
        (*sessions)[label] = std::move(*session);
    }
    core::log_app(app, wizard::wizard_terminal_started_line(text));
    call.responder().resolve(nullptr);
}

void wizard_permission(ui::App& app, ui::Invocation& call) {
    auto permission = shell::parse_permission(call);
    KIV_TAKE(call, permission);
    auto request = args::boolean(call, "request");
    KIV_TAKE(call, request);
    // Waits for the system (and with `request` for the user's answer).
    auto access = run_blocking(app, internal_error, [&app, p = *permission, r = *request] {
        return shell::query_permission(app, p, r);
    });
    KIV_TAKE(call, access);
    call.responder().resolve(std::string(shell::access_word(*access)));
}

} // namespace kiv::commands::handlers
