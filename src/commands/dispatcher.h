#pragma once

// The one command handler of the app. The framework checks the calling
// window's grant (grant_check) before a call gets here; the dispatcher then
// finds the command in its table, runs its handler where the table says and
// answers the call exactly once with what the handler returned: a handler
// reads the arguments the command declares in their order (the first
// failure ends it before the body runs), and a handler that throws, or a
// task that never runs, still gets an answer.
//
// Nothing here logs a command's arguments or payload: wizard commands carry
// API keys and bot tokens.

#include <memory>
#include <span>
#include <string_view>

#include "commands/reply.h"
#include "context/grants.h"
#include "platform/app.h"
#include "shell/services.h"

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

// Reads the arguments, runs the body and returns the answer. For `task` and
// `blocking` it runs on a worker thread, holding the app alive. `services`
// are the app's parts.
using Handler = Answer (*)(ui::App& app, const shell::Services& services, ui::Invocation& call);

// One command: everything the app knows about it is this row.
struct Command {
    std::string_view name;
    Runs runs;
    // The JSON argument keys, in the order they are read.
    std::span<const std::string_view> keys;
    Handler handler;
    // The windows whose pages may call it.
    context::Windows windows;
};

// A framework command (answered by ui::App itself, such as
// ui::event_listen_command) with the windows whose pages may call it.
struct FrameworkCommand {
    std::string_view name;
    context::Windows windows;
};

// The 33 commands of the web views.
std::span<const Command> command_table();

// The framework commands the views use: following events (panel and
// settings) and the folder picker (settings).
std::span<const FrameworkCommand> framework_commands();

// The windows granted the app or framework command of that exact name; none
// for a name that is neither.
context::Windows granted_windows(std::string_view name);

// The command of that exact name (byte for byte), or null.
const Command* find_command(std::span<const Command> table, std::string_view name);

// Runs a call through `table`: false, without answering, for a name the
// table does not hold. The app's dispatcher is dispatch with command_table;
// tests pass tables of their own to check the threads and the answers.
bool dispatch(ui::App& app, const shell::Services& services, ui::Invocation& call,
              std::span<const Command> table);

// The app's invoke handler: dispatch with command_table and the app's
// parts.
ui::InvokeHandler invoke_handler(std::shared_ptr<const shell::Services> services);

// The framework's grant check from the table's grants: a call from a window
// not granted the command (or from content that is not the app's own) never
// reaches the dispatcher; a command no window is granted is answered as
// unknown.
ui::GrantCheck grant_check();

} // namespace kiv::commands
