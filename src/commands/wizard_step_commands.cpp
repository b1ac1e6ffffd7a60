// The setup wizard's streamed steps: its setup runs and its installations.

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
