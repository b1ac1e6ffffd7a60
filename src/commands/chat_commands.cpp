// The chat windows' commands: the terminal session of the calling window
// and the checkout folder the chat windows run from.

#include <memory>
#include <string>

#include "chat/chats.h"
#include "commands/arguments.h"
#include "commands/dispatcher.h"
#include "commands/handlers.h"
#include "commands/reply.h"
#include "commands/session_args.h"
#include "platform/ipc_args.h"

namespace kiv::commands::handlers {

namespace args = ui::args;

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

} // namespace kiv::commands::handlers
