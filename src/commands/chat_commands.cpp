// The chat windows' commands: the terminal session of the calling window
// and the checkout folder the chat windows run from.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "chat/chats.h"
#include "chat/home.h"
#include "chat/pty_start.h"
#include "commands/arguments.h"
#include "commands/dispatcher.h"
#include "commands/handlers.h"
#include "commands/reply.h"
#include "commands/session_args.h"
#include "core/core.h"
#include "platform/ipc_args.h"

namespace kiv::commands::handlers {

namespace args = ui::args;

// The chat state is checked first and all four terminal arguments are read before the start, so a
// malformed call never gets as far as a session. The output and exit channels are moved away here
// and must not be used from terminal afterwards.
Answer pty_start(ui::App& app, const shell::Services& services, ui::Invocation& call) {
    KIV_TRY_LET(chats, need_chats(services, call));
    KIV_TRY_LET(terminal, read_terminal_args(call));
    KIV_TRY(chat::pty_start(app, call.window_label(), *chats, services.core.get(), terminal->cols,
                            terminal->rows, std::move(terminal->output),
                            std::move(terminal->exit)));
    return nothing();
}

Answer pty_write(ui::App& app, const shell::Services& services, ui::Invocation& call) {
    // The body is what the page typed, sent as raw bytes.
    const ui::Bytes* body = call.bytes();
    // A call without a raw body is refused before the chat state is even looked up.
    if (body == nullptr) {
        return base::fail("pty_write takes raw bytes.");
    }
    KIV_TRY_LET(chats, need_chats(services, call));
    std::shared_ptr<chat::PtySession> session = chat::find_session(**chats, call.window_label());
    if (!session) {
        return base::fail("kiv tui is not running in this window.");
    }
    // The closure owns copies of the writer handle and of the typed bytes, so the write on the
    // blocking pool depends neither on the session pointer nor on the call's body.
    auto written = run_blocking(app, internal_error,
                                [writer = session->writer, bytes = *body]() -> base::Status {
                                    return chat::write_to_pty(*writer, bytes);
                                });
    session.reset();
    // Two results are nested here: the outer one says whether the job ran, the inner one is the
    // status of write_to_pty. Both need checking, or a failed write would be answered as a
    // success.
    KIV_TRY(written);
    if (!*written) {
        return base::fail("the PTY could not be written: " + written->error());
    }
    return nothing();
}

// Both sizes are read before the session lookup, so a malformed call is refused even when no
// session exists. A resize that arrives after the terminal has exited is answered as a success,
// because the page cannot know about the exit in advance.
Answer pty_resize(ui::App&, const shell::Services& services, ui::Invocation& call) {
    KIV_TRY_LET(chats, need_chats(services, call));
    KIV_TRY_LET(cols, args::u16(call, "cols"));
    KIV_TRY_LET(rows, args::u16(call, "rows"));
    std::shared_ptr<chat::PtySession> session = chat::find_session(**chats, call.window_label());
    if (!session || chat::session_exit_state(*session)) {
        return nothing(); // nothing (left) to resize
    }
    KIV_TRY(chat::resize_pty(*session, *cols, *rows));
    return nothing();
}

Answer home_status(ui::App& app, const shell::Services& services, ui::Invocation& call) {
    KIV_TRY_LET(chats, need_chats(services, call));
    std::shared_ptr<core::Core> core = services.core;
    // Gathering the inputs and resolving the folder both happen in the pool job, which holds its
    // own shared pointers to the chats and the core.
    KIV_TRY_LET(status, run_blocking(app, internal_error, [chats = *chats, core] {
                    return chat::resolve_home(*chats, chat::current_home_inputs(core.get()));
                }));
    return json_reply(chat::serialize_home_status(*status));
}

Answer choose_home(ui::App& app, const shell::Services& services, ui::Invocation& call) {
    KIV_TRY_LET(chats, need_chats(services, call));
    KIV_TRY_LET(use_hint, args::boolean(call, "useHint"));
    std::shared_ptr<core::Core> core = services.core;
    const std::string label = call.window_label();
    // The app is captured by reference, which holds only because this handler waits for the job
    // while the dispatcher keeps the app alive. The pick callback in turn refers to the job's own
    // label, so it must not be kept beyond the job.
    KIV_TRY_LET(status, run_blocking(app, internal_error,
                                     [&app, chats = *chats, core, label, use_hint = *use_hint] {
                                         const chat::PickFolder pick =
                                             [&app, &label](const std::filesystem::path& start) {
                                                 return chat::pick_home_folder(app, label, start);
                                             };
                                         return chat::choose_home_blocking(
                                             *chats, chat::current_home_inputs(core.get()),
                                             use_hint, pick);
                                     }));
    return json_reply(chat::serialize_home_status(*status));
}

} // namespace kiv::commands::handlers
