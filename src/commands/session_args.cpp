/*
 * Reads call inputs for the handlers: each value is fetched by its key, and the first failure is
 * returned in place of the rest.
 */
#include "commands/session_args.h"

#include "commands/arguments.h"
#include "commands/dispatcher.h"
#include "commands/reply.h"
#include "platform/ipc_args.h"

namespace kiv::commands::handlers {

namespace args = ui::args;

base::Result<std::shared_ptr<chat::Chats>> need_chats(const shell::Services& services,
                                                      const ui::Invocation& call) {
    return need_part(services.chats, call, "chats");
}

base::Result<TerminalArgs> read_terminal_args(const ui::Invocation& call) {
    KIV_TRY_LET(cols, args::u16(call, "cols"));
    KIV_TRY_LET(rows, args::u16(call, "rows"));
    KIV_TRY_LET(output, args::channel(call, "output"));
    KIV_TRY_LET(exit, args::channel(call, "exit"));
    // Filled by position: cols and rows share a type, so swapping those fields in TerminalArgs
    // would exchange them without a compile error.
    return TerminalArgs{*cols, *rows, std::move(*output), std::move(*exit)};
}

} // namespace kiv::commands::handlers
