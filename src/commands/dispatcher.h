#pragma once

// The one command handler of the app. The framework checks the calling
// window's grant (grant_check) before a call gets here; the dispatcher then
// finds the command in its table, reads the arguments the command declares
// in their order (the first failure ends the call before the body runs),
// runs the body where the table says and answers exactly once: a body that
// throws, or a task that never runs, still gets an answer.
//
// Nothing here logs a command's arguments or payload: wizard commands carry
// API keys and bot tokens.

#include <span>
#include <string_view>

#include "platform/app.h"

namespace kiv::commands {

namespace ui = platform::ui;

// Where a command's body runs.
enum class Runs {
    // Inside the dispatcher call on the main thread; answered before it
    // returns.
    main,
    // As one task on the runtime's worker threads; the dispatcher returns
    // at once.
    task,
    // As a task that hands its work to the runtime's blocking pool and
    // waits for it.
    blocking,
};

// Reads the arguments, runs the body and answers the call. For `task` and
// `blocking` it runs on a worker thread, holding the app alive.
using Handler = void (*)(ui::App& app, ui::Invocation& call);

struct Command {
    std::string_view name;
    Runs runs;
    // The JSON argument keys, in the order they are read.
    std::span<const std::string_view> keys;
    Handler handler;
};

// The 33 commands of the web views.
std::span<const Command> command_table();

// The command of that exact name (byte for byte), or null.
const Command* find_command(std::span<const Command> table, std::string_view name);

// Runs a call through `table`: false, without answering, for a name the
// table does not hold. The app's dispatcher is dispatch with command_table;
// tests pass tables of their own to check the threads and the answers.
bool dispatch(ui::App& app, ui::Invocation& call, std::span<const Command> table);

// The app's invoke handler.
bool invoke_handler(ui::App& app, ui::Invocation& call);

// The framework's grant check from the window grants: a call from a window
// whose grants do not name the command (or from content that is not the
// app's own) never reaches the dispatcher; a command no window is granted
// is answered as unknown.
ui::GrantCheck grant_check();

} // namespace kiv::commands
