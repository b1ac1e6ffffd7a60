#pragma once

// The handlers of the command table: each reads its command's arguments in
// order, runs the body and answers the call once.

#include "platform/app.h"

namespace kiv::commands::handlers {

namespace ui = platform::ui;

// General commands (main thread).
void quit(ui::App& app, ui::Invocation& call);
void snapshot(ui::App& app, ui::Invocation& call);
void log_tail(ui::App& app, ui::Invocation& call);
void open_log(ui::App& app, ui::Invocation& call);
void new_chat(ui::App& app, ui::Invocation& call);
void panel_fit(ui::App& app, ui::Invocation& call);
void open_link(ui::App& app, ui::Invocation& call);
void panel_hide(ui::App& app, ui::Invocation& call);
void open_wizard(ui::App& app, ui::Invocation& call);
void open_hub_log(ui::App& app, ui::Invocation& call);
void open_settings(ui::App& app, ui::Invocation& call);
void check_updates(ui::App& app, ui::Invocation& call);
void wizard_cancel(ui::App& app, ui::Invocation& call);
void set_sleep_mode(ui::App& app, ui::Invocation& call);
void open_login_items(ui::App& app, ui::Invocation& call);
void set_check_updates(ui::App& app, ui::Invocation& call);
void set_launch_at_login(ui::App& app, ui::Invocation& call);
void open_camera_settings(ui::App& app, ui::Invocation& call);
void wizard_permission_settings(ui::App& app, ui::Invocation& call);

// Hub commands.
void set_run_hub(ui::App& app, ui::Invocation& call);       // task
void save_hub_settings(ui::App& app, ui::Invocation& call); // task
void lock_guard(ui::App& app, ui::Invocation& call);        // blocking

// Chat and wizard commands.
void pty_start(ui::App& app, ui::Invocation& call);         // main
void pty_write(ui::App& app, ui::Invocation& call);         // blocking
void pty_resize(ui::App& app, ui::Invocation& call);        // main
void home_status(ui::App& app, ui::Invocation& call);       // blocking
void choose_home(ui::App& app, ui::Invocation& call);       // blocking
void wizard_run(ui::App& app, ui::Invocation& call);        // blocking
void wizard_status(ui::App& app, ui::Invocation& call);     // blocking
void wizard_install(ui::App& app, ui::Invocation& call);    // blocking
void wizard_discover(ui::App& app, ui::Invocation& call);   // blocking
void wizard_pty_start(ui::App& app, ui::Invocation& call);  // main
void wizard_permission(ui::App& app, ui::Invocation& call); // blocking

} // namespace kiv::commands::handlers
