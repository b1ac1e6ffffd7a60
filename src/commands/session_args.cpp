#include "commands/session_args.h"

#include "commands/arguments.h"
#include "commands/dispatcher.h"
#include "commands/reply.h"
#include "platform/ipc_args.h"

namespace kiv::commands::handlers {

namespace args = ui::args;

base::Result<std::shared_ptr<chat::Chats>> need_chats(const ui::Invocation& call) {
    return args::state<chat::Chats>(call, "chats");
}

std::optional<TerminalArgs> take_terminal_args(ui::Invocation& call) {
    auto cols = args::u16(call, "cols");
    if (!take(call, cols)) {
        return std::nullopt;
    }
    auto rows = args::u16(call, "rows");
    if (!take(call, rows)) {
        return std::nullopt;
    }
    auto output = args::channel(call, "output");
    if (!take(call, output)) {
        return std::nullopt;
    }
    auto exit = args::channel(call, "exit");
    if (!take(call, exit)) {
        return std::nullopt;
    }
    return TerminalArgs{*cols, *rows, std::move(*output), std::move(*exit)};
}

} // namespace kiv::commands::handlers
