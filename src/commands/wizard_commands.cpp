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

// Any value other than tr falls back to "en".
std::string lang_word(WizardLang lang) {
    return lang == WizardLang::tr ? "tr" : "en";
}

} // namespace

// Discovery reaches the rest of the app only through the effects filled in here, which are
// complete before the work is handed to run_blocking. Its reply is the JSON text that
// discovery_json builds from the result.
Answer wizard_discover(ui::App& app, const shell::Services& services, ui::Invocation&) {
    std::shared_ptr<chat::Chats> chats = services.chats;
    wizard::DiscoveryEffects effects;
    effects.emit_snapshot = [&app, &services] {
        shell::emit_snapshot(app, services);
    };
    // The shared pointer is captured by value, so the callback keeps the chats alive for as long
    // as it exists. Without chats it does nothing.
    effects.forget_chat_home = [chats] {
        if (chats) {
            chat::clear_chat_home(*chats);
        }
    };
    // Without chats, chat_json keeps the value DiscoveryEffects gives it by default.
    if (chats) {
        effects.chat_json = chats->chat_json_path;
    }
    const wizard::AppParts parts{services.core, services.wizard};
    KIV_TRY_LET(discovery, run_blocking(app, internal_error, [&parts, &effects] {
                    return wizard::discover(parts, effects);
                }));
    // Two results are nested here: the macro above unwrapped the one from run_blocking, and this
    // checks the one discover returned. The double dereference below is valid only after both
    // checks.
    KIV_TRY(*discovery);
    KIV_TRY_LET(reply, wizard::discovery_json(**discovery));
    return json_reply(std::move(*reply));
}

// A failed run and a SetupStatusError both leave through reject, so the page sees one error shape
// for them. A bad language argument returns earlier, through the ordinary error path.
Answer wizard_status(ui::App& app, const shell::Services& services, ui::Invocation& call) {
    KIV_TRY_LET(lang, read_wizard_lang_arg(call));
    // The one command that rejects with an object of code and message.
    auto reject = [](const wizard::SetupStatusError& error) {
        return json_rejection(ui::json_text(wizard::setup_status_error_json(error)));
    };
    const wizard::AppParts parts{services.core, services.wizard};
    // The language word is built while the capture is initialised, so the lambda owns its string;
    // parts is only referenced.
    auto status = run_blocking(app, internal_error, [&parts, lang = lang_word(*lang)] {
        return wizard::read_setup_status(parts, lang);
    });
    if (!status) {
        // A failure that carries only text gets the code "failed"; a SetupStatusError below keeps
        // its own code.
        return reject({"failed", status.error()});
    }
    if (const auto* error = std::get_if<wizard::SetupStatusError>(&*status)) {
        return reject(*error);
    }
    // The error alternative has returned above, so std::get finds the JSON here and cannot throw.
    return value_reply(std::get<nlohmann::json>(*status));
}

// Arguments, the plan and the chats are all checked before a session is touched, so a refusal at
// any of those steps starts nothing. The session is then stored under the wizard window's label,
// which allows one running command there at a time.
Answer wizard_pty_start(ui::App& app, const shell::Services& services, ui::Invocation& call) {
    KIV_TRY_LET(command, args::text_list(call, "command"));
    KIV_TRY_LET(lang, read_wizard_lang_arg(call));
    KIV_TRY_LET(terminal, read_terminal_args(call));
    std::optional<wizard::FoundInstall> install;
    if (auto wizard = services.wizard) {
        install = wizard::current_install(*wizard);
    }
    const wizard::ProcessEnv env;
    const wizard::AppParts parts{services.core, services.wizard};
    KIV_TRY_LET(plan, wizard::plan_wizard_terminal(
                          call.window_label(), install, *command, lang_word(*lang),
                          [&parts] { return wizard::wizard_context(parts); }, env));
    KIV_TRY_LET(chats, need_chats(services, call));
    const std::string label = wizard::wizard_window_label;
    // The text is copied out of the plan because both the start line and the exit callback need
    // it.
    const std::string text = plan->command_text;
    chat::SessionStart start;
    start.command = std::move(plan->command);
    start.cols = terminal->cols;
    start.rows = terminal->rows;
    start.sink = chat::pty_output_sink(std::move(terminal->output));
    // The callback holds weak pointers, so a session that is still running does not keep the app
    // or the Core alive. If the app is gone nothing is logged; if only the Core is gone, log_app
    // receives null and writes to standard error.
    start.on_exit = [weak_app = app.weak_from_this(), weak_core = std::weak_ptr(services.core),
                     text, exit = std::move(terminal->exit)](chat::PtyExit record) {
        if (auto app = weak_app.lock()) {
            std::shared_ptr<core::Core> core = weak_core.lock();
            core::log_app(core.get(), wizard::wizard_terminal_ended_line(text, record.success));
        }
        // The page may be gone; the end was logged all the same.
        (void)chat::send_pty_exit(exit, record);
    };
    {
        // The lock is held from the check to the insertion. Otherwise two starts could both find
        // the label free, and the second would replace the first's running session.
        auto sessions = (*chats)->sessions.lock();
        // Only a session without an exit state blocks a new start. A null entry or a finished
        // session is overwritten below.
        if (auto running = sessions->find(label); running != sessions->end() && running->second &&
                                                  !chat::session_exit_state(*running->second)) {
            return base::fail("A command is still running in this window.");
        }
        // On failure this returns before the assignment, so the previous entry stays in the map.
        KIV_TRY_LET(session, chat::start_pty_session(std::move(start)));
        (*sessions)[label] = std::move(*session);
    }
    core::log_app(services.core.get(), wizard::wizard_terminal_started_line(text));
    return nothing();
}

Answer wizard_permission(ui::App& app, const shell::Services& services, ui::Invocation& call) {
    KIV_TRY_LET(permission, shell::parse_permission(call));
    KIV_TRY_LET(request, args::boolean(call, "request"));
    // Waits for the system (and with `request` for the user's answer).
    KIV_TRY_LET(access,
                run_blocking(app, internal_error, [&services, p = *permission, r = *request] {
                    // query_permission's result is not nested in a second one, unlike discovery's,
                    // so a single unwrapping reaches the access value.
                    return shell::query_permission(services, p, r);
                }));
    return value_reply(std::string(shell::access_word(*access)));
}

} // namespace kiv::commands::handlers
