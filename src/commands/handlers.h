/*
 * Declares the functions that the command table points to, all with one signature so that the
 * dispatcher can call them through the same pointer type. A handler does not answer the call
 * itself but returns an Answer, and an exception it throws becomes an error answer. Those on the
 * main thread hold it until they return, so long waits belong in the task or blocking ones. The
 * thread notes here only mirror the table, whose Runs column decides, so both have to change
 * together.
 */
#pragma once

// The handlers of the command table: each reads its command's arguments in
// order, runs the body and returns what the dispatcher answers.

#include "commands/reply.h"
#include "platform/app.h"
#include "shell/services.h"

namespace kiv::commands::handlers {

namespace ui = platform::ui;

// General commands (main thread).
Answer quit(ui::App& app, const shell::Services& services, ui::Invocation& call);
Answer snapshot(ui::App& app, const shell::Services& services, ui::Invocation& call);
Answer log_tail(ui::App& app, const shell::Services& services, ui::Invocation& call);
Answer open_log(ui::App& app, const shell::Services& services, ui::Invocation& call);
Answer new_chat(ui::App& app, const shell::Services& services, ui::Invocation& call);
Answer panel_fit(ui::App& app, const shell::Services& services, ui::Invocation& call);
// Granted to the chat and wizard windows, not to the panel or settings.
Answer open_link(ui::App& app, const shell::Services& services, ui::Invocation& call);
Answer panel_hide(ui::App& app, const shell::Services& services, ui::Invocation& call);
Answer open_wizard(ui::App& app, const shell::Services& services, ui::Invocation& call);
Answer open_hub_log(ui::App& app, const shell::Services& services, ui::Invocation& call);
Answer open_settings(ui::App& app, const shell::Services& services, ui::Invocation& call);
Answer check_updates(ui::App& app, const shell::Services& services, ui::Invocation& call);
// Runs on the main thread, so it can be handled while wizard_run is still waiting on a worker
// thread.
Answer wizard_cancel(ui::App& app, const shell::Services& services, ui::Invocation& call);
Answer set_sleep_mode(ui::App& app, const shell::Services& services, ui::Invocation& call);
Answer open_login_items(ui::App& app, const shell::Services& services, ui::Invocation& call);
Answer set_check_updates(ui::App& app, const shell::Services& services, ui::Invocation& call);
// Emits a snapshot even on failure, then returns the error.
Answer set_launch_at_login(ui::App& app, const shell::Services& services, ui::Invocation& call);
Answer open_camera_settings(ui::App& app, const shell::Services& services, ui::Invocation& call);
Answer wizard_permission_settings(ui::App& app, const shell::Services& services,
                                  ui::Invocation& call);

// Hub commands.
Answer set_run_hub(ui::App& app, const shell::Services& services, ui::Invocation& call); // task
Answer save_hub_settings(ui::App& app, const shell::Services& services,
                         ui::Invocation& call);                                         // task
Answer lock_guard(ui::App& app, const shell::Services& services, ui::Invocation& call); // blocking

// Chat and wizard commands.
Answer pty_start(ui::App& app, const shell::Services& services, ui::Invocation& call);   // main
// Has no JSON keys, as its input is the raw body. The write may block, which is why it stays off
// the main thread.
Answer pty_write(ui::App& app, const shell::Services& services, ui::Invocation& call);   // blocking
// Succeeds without doing anything when the window has no running session.
Answer pty_resize(ui::App& app, const shell::Services& services, ui::Invocation& call);  // main
Answer home_status(ui::App& app, const shell::Services& services, ui::Invocation& call); // blocking
// Waits while the user picks a folder, so it must not run on the main thread.
Answer choose_home(ui::App& app, const shell::Services& services, ui::Invocation& call); // blocking
Answer wizard_run(ui::App& app, const shell::Services& services, ui::Invocation& call);  // blocking
Answer wizard_status(ui::App& app, const shell::Services& services,
                     ui::Invocation& call); // blocking
Answer wizard_install(ui::App& app, const shell::Services& services,
                      ui::Invocation& call); // blocking
Answer wizard_discover(ui::App& app, const shell::Services& services,
                       ui::Invocation& call); // blocking
// Reads command and lang before the four terminal arguments that it shares with pty_start.
Answer wizard_pty_start(ui::App& app, const shell::Services& services,
                        ui::Invocation& call); // main
// With request set it waits for the user's answer to the system, hence the blocking pool.
Answer wizard_permission(ui::App& app, const shell::Services& services,
                         ui::Invocation& call); // blocking

} // namespace kiv::commands::handlers
