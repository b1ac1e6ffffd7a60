#include "commands/session_args.h"

#include "commands/arguments.h"
#include "commands/dispatcher.h"
#include "commands/reply.h"
#include "platform/ipc_args.h"

namespace kiv::commands::handlers {

namespace args = ui::args;

void not_available(ui::Invocation& call) {
    call.responder().reject(not_available_text(call.command()));
}

base::Result<std::shared_ptr<chat::Chats>> need_chats(const ui::Invocation& call) {
    return args::state<chat::Chats>(call, "chats");
}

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

void not_available_on_blocking_pool(ui::App& app, ui::Invocation& call) {
    auto outcome = run_blocking(app, internal_error, [] { return 0; });
    if (!take(call, outcome)) {
        return;
    }
    not_available(call);
}

} // namespace kiv::commands::handlers
