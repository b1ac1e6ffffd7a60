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

void pty_start(ui::App& app, ui::Invocation& call) {
    auto chats = need_chats(call);
    KIV_TAKE(call, chats);
    std::optional<TerminalArgs> terminal = take_terminal_args(call);
    if (!terminal) {
        return;
    }
    base::Status started =
        chat::pty_start(app, call.window_label(), **chats, terminal->cols, terminal->rows,
                        std::move(terminal->output), std::move(terminal->exit));
    if (!started) {
        call.responder().reject(started.error());
        return;
    }
    call.responder().resolve(nullptr);
}

void pty_write(ui::App& app, ui::Invocation& call) {
    // The body is what the page typed, sent as raw bytes.
    const ui::Bytes* body = call.bytes();
    if (body == nullptr) {
        call.responder().reject("pty_write takes raw bytes.");
        return;
    }
    auto chats = need_chats(call);
    KIV_TAKE(call, chats);
    std::shared_ptr<chat::PtySession> session = chat::find_session(**chats, call.window_label());
    if (!session) {
        call.responder().reject("kiv tui is not running in this window.");
        return;
    }
    auto written = run_blocking(app, internal_error,
                                [writer = session->writer, bytes = *body]() -> base::Status {
                                    return chat::write_to_pty(*writer, bytes);
                                });
    session.reset();
    KIV_TAKE(call, written);
    if (!*written) {
        call.responder().reject("the PTY could not be written: " + written->error());
        return;
    }
    call.responder().resolve(nullptr);
}

void pty_resize(ui::App&, ui::Invocation& call) {
    auto chats = need_chats(call);
    KIV_TAKE(call, chats);
    auto cols = args::u16(call, "cols");
    KIV_TAKE(call, cols);
    auto rows = args::u16(call, "rows");
    KIV_TAKE(call, rows);
    std::shared_ptr<chat::PtySession> session = chat::find_session(**chats, call.window_label());
    if (!session || chat::session_exit_state(*session)) {
        call.responder().resolve(nullptr); // nothing (left) to resize
        return;
    }
    base::Status resized = chat::resize_pty(*session, *cols, *rows);
    if (!resized) {
        call.responder().reject(resized.error());
        return;
    }
    call.responder().resolve(nullptr);
}

void home_status(ui::App& app, ui::Invocation& call) {
    auto chats = need_chats(call);
    KIV_TAKE(call, chats);
    std::shared_ptr<core::Core> core = app.try_get<core::Core>();
    auto status = run_blocking(app, internal_error, [chats = *chats, core] {
        return chat::resolve_home(*chats, chat::current_home_inputs(core.get()));
    });
    KIV_TAKE(call, status);
    call.responder().resolve_json(chat::serialize_home_status(*status));
}

void choose_home(ui::App& app, ui::Invocation& call) {
    auto chats = need_chats(call);
    KIV_TAKE(call, chats);
    auto use_hint = args::boolean(call, "useHint");
    KIV_TAKE(call, use_hint);
    std::shared_ptr<core::Core> core = app.try_get<core::Core>();
    const std::string label = call.window_label();
    auto status = run_blocking(
        app, internal_error, [&app, chats = *chats, core, label, use_hint = *use_hint] {
            const chat::PickFolder pick = [&app, &label](const std::filesystem::path& start) {
                return chat::pick_home_folder(app, label, start);
            };
            return chat::choose_home_blocking(*chats, chat::current_home_inputs(core.get()),
                                              use_hint, pick);
        });
    KIV_TAKE(call, status);
    call.responder().resolve_json(chat::serialize_home_status(*status));
}

} // namespace kiv::commands::handlers
