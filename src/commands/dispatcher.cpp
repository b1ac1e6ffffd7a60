/*
 * Routes each call from a web page to its handler and decides which windows may make it, both from
 * one constant table. The grant check looks a name up in the app's table and then in the
 * framework's; dispatch searches only the commands it is given. A main row runs inside the
 * dispatch call, while task and blocking rows move the call into a spawned task that owns it. Both
 * paths meet in run_handler, which turns the handler's return value or exception into the answer.
 */
#include "commands/dispatcher.h"

#include <array>
#include <exception>
#include <memory>
#include <string>

#include "commands/handlers.h"

namespace kiv::commands {

namespace {

namespace h = handlers;
using K = std::string_view;

// Marks a command without JSON arguments. That includes pty_write, whose input is the raw body of
// the call.
constexpr std::span<const K> none{};

constexpr context::Windows panel_window = context::panel_window;
constexpr context::Windows settings_window = context::settings_window;
constexpr context::Windows chat_windows = context::chat_windows;
constexpr context::Windows wizard_window = context::wizard_window;

// The table's spans only point at these arrays, so they need static storage. The dispatcher never
// reads the keys itself; their order has to be kept in step with the handler, as with cols, rows,
// output, exit.
constexpr K lines_keys[] = {"lines"};
constexpr K height_keys[] = {"height"};
constexpr K terminal_keys[] = {"cols", "rows", "output", "exit"};
constexpr K url_keys[] = {"url"};
constexpr K size_keys[] = {"cols", "rows"};
constexpr K wizard_run_keys[] = {"spec", "input", "lang", "events"};
constexpr K on_keys[] = {"on"};
constexpr K use_hint_keys[] = {"useHint"};
constexpr K lang_keys[] = {"lang"};
constexpr K mode_keys[] = {"mode"};
constexpr K install_keys[] = {"what", "events"};
constexpr K wizard_pty_keys[] = {"command", "lang", "cols", "rows", "output", "exit"};
constexpr K hub_keys[] = {"hub"};
constexpr K permission_request_keys[] = {"permission", "request"};
constexpr K enabled_keys[] = {"enabled"};
constexpr K permission_keys[] = {"permission"};

// The size is part of the type: a row too many does not compile, but a row too few leaves an empty
// entry with a null handler, so change the number together with the rows. Names must be unique,
// since a lookup stops at the first match. The last column combines window flags with |, and a
// window left out there is refused the command.
constexpr std::array<Command, 33> table = {{
    {"quit", Runs::main, none, h::quit, panel_window | settings_window},
    {"snapshot", Runs::main, none, h::snapshot, panel_window | settings_window},
    {"log_tail", Runs::main, lines_keys, h::log_tail, settings_window},
    {"open_log", Runs::main, none, h::open_log, panel_window | settings_window},
    {"new_chat", Runs::main, none, h::new_chat, panel_window | settings_window | wizard_window},
    {"panel_fit", Runs::main, height_keys, h::panel_fit, panel_window},
    {"pty_start", Runs::main, terminal_keys, h::pty_start, chat_windows},
    {"pty_write", Runs::blocking, none, h::pty_write, chat_windows | wizard_window},
    {"open_link", Runs::main, url_keys, h::open_link, chat_windows | wizard_window},
    {"lock_guard", Runs::blocking, none, h::lock_guard, panel_window | settings_window},
    {"panel_hide", Runs::main, none, h::panel_hide, panel_window},
    {"pty_resize", Runs::main, size_keys, h::pty_resize, chat_windows | wizard_window},
    {"wizard_run", Runs::blocking, wizard_run_keys, h::wizard_run, wizard_window},
    {"set_run_hub", Runs::task, on_keys, h::set_run_hub,
     panel_window | settings_window | wizard_window},
    {"home_status", Runs::blocking, none, h::home_status, chat_windows},
    {"choose_home", Runs::blocking, use_hint_keys, h::choose_home, chat_windows},
    {"open_wizard", Runs::main, none, h::open_wizard,
     panel_window | settings_window | chat_windows},
    {"open_hub_log", Runs::main, none, h::open_hub_log, panel_window | settings_window},
    {"open_settings", Runs::main, none, h::open_settings, panel_window | wizard_window},
    {"check_updates", Runs::main, none, h::check_updates, panel_window | settings_window},
    {"wizard_status", Runs::blocking, lang_keys, h::wizard_status, wizard_window},
    {"wizard_cancel", Runs::main, none, h::wizard_cancel, wizard_window},
    {"set_sleep_mode", Runs::main, mode_keys, h::set_sleep_mode, panel_window | settings_window},
    {"wizard_install", Runs::blocking, install_keys, h::wizard_install, wizard_window},
    {"wizard_discover", Runs::blocking, none, h::wizard_discover, wizard_window},
    {"open_login_items", Runs::main, none, h::open_login_items, panel_window | settings_window},
    {"wizard_pty_start", Runs::main, wizard_pty_keys, h::wizard_pty_start, wizard_window},
    {"save_hub_settings", Runs::task, hub_keys, h::save_hub_settings, settings_window},
    {"set_check_updates", Runs::main, on_keys, h::set_check_updates, settings_window},
    {"wizard_permission", Runs::blocking, permission_request_keys, h::wizard_permission,
     wizard_window},
    {"set_launch_at_login", Runs::main, enabled_keys, h::set_launch_at_login,
     panel_window | settings_window | wizard_window},
    {"open_camera_settings", Runs::main, none, h::open_camera_settings,
     panel_window | settings_window},
    {"wizard_permission_settings", Runs::main, permission_keys, h::wizard_permission_settings,
     wizard_window},
}};

// These rows serve only the grant lookup. They have no handler, so dispatch returns false for
// their names.
constexpr std::array<FrameworkCommand, 3> framework_table = {{
    {ui::event_listen_command, panel_window | settings_window},
    {ui::event_unlisten_command, panel_window | settings_window},
    {ui::dialog_open_command, settings_window},
}};

// Rethrows the exception being handled to find its type, so it may be called only from inside a
// catch block; without an active exception, throw ends the program.
std::string describe_current_exception() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an unknown exception";
    }
}

// Runs the handler and answers with what it returned; a handler that
// throws still answers.
void run_handler(ui::App& app, const shell::Services& services, ui::Invocation& call,
                 Handler handler) {
    Answer answer = nothing();
    try {
        answer = handler(app, services, call);
    } catch (...) {
        answer = base::fail("internal error: " + describe_current_exception());
    }
    // Answering happens after the try block, so an exception raised while answering is not caught
    // here and turned into a second answer.
    answer_call(call, std::move(answer));
}

} // namespace

std::span<const Command> command_table() {
    return table;
}

// The result points into the caller's span and is valid only as long as the array behind it.
const Command* find_command(std::span<const Command> commands, std::string_view name) {
    for (const Command& command : commands) {
        if (command.name == name) {
            return &command;
        }
    }
    return nullptr;
}

bool dispatch(ui::App& app, const shell::Services& services, ui::Invocation& call,
              std::span<const Command> commands) {
    const Command* command = find_command(commands, call.command());
    if (command == nullptr) {
        // The call has not been moved yet, so the caller can still answer it.
        return false;
    }
    if (command->runs == Runs::main) {
        run_handler(app, services, call, command->handler);
        return true;
    }
    // The task owns the call until it answers; nobody waits for the task.
    auto owned = std::make_shared<ui::Invocation>(std::move(call));
    // Copied out so that the task does not hold a pointer into the commands table, which may
    // belong to the caller.
    const Handler handler = command->handler;
    // The task gets its own copy of services, because the reference may be gone by the time it
    // runs. The invocation is shared rather than moved in, since the failure branch below needs it
    // too.
    base::Status started = app.runtime().spawn([owned, services, handler] {
        // The shared pointer keeps the app alive until the handler has answered. If the app is
        // already gone, the handler is not run.
        if (std::shared_ptr<ui::App> alive = owned->app()) {
            run_handler(*alive, services, *owned, handler);
        }
    });
    // When the spawn fails no handler will run, so the call is rejected here, through owned
    // because call has been moved from.
    if (!started) {
        owned->responder().reject("internal error: " + started.error());
    }
    // True means that the name was known, not that the command succeeded; a failed spawn also ends
    // here.
    return true;
}

// The returned closure shares ownership of the services, so they live at least as long as the
// handler does.
ui::InvokeHandler invoke_handler(std::shared_ptr<const shell::Services> services) {
    return [services = std::move(services)](ui::App& app, ui::Invocation& call) {
        return dispatch(app, *services, call, table);
    };
}

std::span<const FrameworkCommand> framework_commands() {
    return framework_table;
}

// Zero means that no window is granted, which is also the result for an unknown name, and
// grant_check relies on that.
context::Windows granted_windows(std::string_view name) {
    if (const Command* command = find_command(table, name)) {
        return command->windows;
    }
    for (const FrameworkCommand& command : framework_table) {
        if (command.name == name) {
            return command.windows;
        }
    }
    return 0;
}

// Unknown is decided before denied. For example, quit called from the wizard window finds a
// nonzero grant for panel and settings and is denied, whereas a misspelled name yields 0 and is
// unknown.
ui::GrantCheck grant_check() {
    return [](const ui::CommandCall& call) {
        const context::Windows granted = granted_windows(call.command);
        if (granted == 0) {
            return ui::Grant::unknown;
        }
        const context::ContentOrigin origin =
            call.local_content ? context::ContentOrigin::app : context::ContentOrigin::remote;
        return context::is_call_allowed(granted, call.window_label, origin) ? ui::Grant::allowed
                                                                            : ui::Grant::denied;
    };
}

} // namespace kiv::commands
