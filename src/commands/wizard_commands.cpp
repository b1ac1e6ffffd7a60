// The setup wizard's discovery and installation commands.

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

void wizard_discover(ui::App& app, ui::Invocation& call) {
    not_available_on_blocking_pool(app, call);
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

} // namespace kiv::commands::handlers
