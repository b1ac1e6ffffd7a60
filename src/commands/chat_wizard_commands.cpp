// The chat windows' and the setup wizard's commands as the dispatcher sees
// them: their inputs are read here, in the table's order, so a malformed
// call is refused the same way whatever stands behind it. The bodies that
// belong to the terminal sessions and the wizard's steps are not part of
// this build yet; those commands are refused with a plain "not available
// yet" text once their arguments have been read.

#include <memory>
#include <string>

#include "chat/chats.h"
#include "commands/arguments.h"
#include "commands/dispatcher.h"
#include "commands/handlers.h"
#include "commands/reply.h"
#include "platform/ipc_args.h"
#include "shell/permissions.h"

namespace kiv::commands::handlers {

namespace args = ui::args;

namespace {

constexpr const char* internal_error = "internal error: ";

void not_available(ui::Invocation& call) {
    call.responder().reject(not_available_text(call.command()));
}

base::Result<std::shared_ptr<chat::Chats>> need_chats(const ui::Invocation& call) {
    return args::state<chat::Chats>(call, "chats");
}

// cols, rows, output, exit: what both terminal starts read last.
bool read_terminal_args(ui::Invocation& call) {
    auto cols = args::u16(call, "cols");
    if (!take(call, cols)) {
        return false;
    }
    auto rows = args::u16(call, "rows");
    if (!take(call, rows)) {
        return false;
    }
    auto output = args::channel(call, "output");
    if (!take(call, output)) {
        return false;
    }
    auto exit = args::channel(call, "exit");
    return take(call, exit);
}

// The blocking part of a command whose body is not in this build: it ends
// on the blocking pool like the real one will.
void not_available_on_blocking_pool(ui::App& app, ui::Invocation& call) {
    auto outcome = run_blocking(app, internal_error, [] { return 0; });
    if (!take(call, outcome)) {
        return;
    }
    not_available(call);
}

} // namespace

void pty_start(ui::App&, ui::Invocation& call) {
    auto chats = need_chats(call);
    if (!take(call, chats) || !read_terminal_args(call)) {
        return;
    }
    not_available(call);
}

void pty_write(ui::App& app, ui::Invocation& call) {
    auto chats = need_chats(call);
    if (!take(call, chats)) {
        return;
    }
    auto bytes = args::raw_body(call);
    if (!take(call, bytes)) {
        return;
    }
    not_available_on_blocking_pool(app, call);
}

void pty_resize(ui::App&, ui::Invocation& call) {
    auto chats = need_chats(call);
    if (!take(call, chats)) {
        return;
    }
    auto cols = args::u16(call, "cols");
    if (!take(call, cols)) {
        return;
    }
    auto rows = args::u16(call, "rows");
    if (!take(call, rows)) {
        return;
    }
    std::shared_ptr<chat::PtySession> session = chat::find_session(**chats, call.window_label());
    if (!session || chat::session_exit_state(*session)) {
        call.responder().resolve(nullptr); // nothing (left) to resize
        return;
    }
    // A running session needs the terminal's own resize, which comes with
    // the terminal sessions.
    not_available(call);
}

void home_status(ui::App& app, ui::Invocation& call) {
    not_available_on_blocking_pool(app, call);
}

void choose_home(ui::App& app, ui::Invocation& call) {
    auto use_hint = args::boolean(call, "useHint");
    if (!take(call, use_hint)) {
        return;
    }
    not_available_on_blocking_pool(app, call);
}

void wizard_run(ui::App& app, ui::Invocation& call) {
    auto spec = read_object_arg(call, "spec");
    if (!take(call, spec)) {
        return;
    }
    auto input = read_object_or_null_arg(call, "input");
    if (!take(call, input)) {
        return;
    }
    auto lang = read_wizard_lang_arg(call);
    if (!take(call, lang)) {
        return;
    }
    auto events = args::channel(call, "events");
    if (!take(call, events)) {
        return;
    }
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

void wizard_install(ui::App& app, ui::Invocation& call) {
    auto what = read_word_arg(call, "what", {"uv", "kiv", "upgrade"});
    if (!take(call, what)) {
        return;
    }
    auto events = args::channel(call, "events");
    if (!take(call, events)) {
        return;
    }
    not_available_on_blocking_pool(app, call);
}

void wizard_discover(ui::App& app, ui::Invocation& call) {
    not_available_on_blocking_pool(app, call);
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
