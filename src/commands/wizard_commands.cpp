// The setup wizard's discovery, status, terminal and permission commands.

#include <memory>
#include <string>

#include "chat/chats.h"
#include "commands/arguments.h"
#include "commands/dispatcher.h"
#include "commands/handlers.h"
#include "commands/reply.h"
#include "commands/session_args.h"
#include "platform/ipc_args.h"
#include "shell/permissions.h"

namespace kiv::commands::handlers {

namespace args = ui::args;

void wizard_discover(ui::App& app, ui::Invocation& call) {
    not_available_on_blocking_pool(app, call);
}

void wizard_status(ui::App& app, ui::Invocation& call) {
    auto lang = read_wizard_lang_arg(call);
    if (!take(call, lang)) {
        return;
    }
    // The one command that rejects with an object of code and message.
    auto reject = [&](const std::string& code, const std::string& message) {
        call.responder().reject_json(
            ui::json_text(nlohmann::json{{"code", code}, {"message", message}}));
    };
    auto outcome = run_blocking(app, internal_error, [] { return 0; });
    if (!outcome) {
        reject("internal", outcome.error());
        return;
    }
    reject("not_available", not_available_text(call.command()));
}

void wizard_pty_start(ui::App&, ui::Invocation& call) {
    auto command = args::text_list(call, "command");
    if (!take(call, command)) {
        return;
    }
    auto lang = read_wizard_lang_arg(call);
    if (!take(call, lang) || !read_terminal_args(call)) {
        return;
    }
    not_available(call);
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
