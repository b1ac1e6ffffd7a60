#pragma once

// The app lives in the tray; its windows come and go. An exit the event
// loop asks for by itself (the last window closed) is refused, the app's
// own quit and the restart after an update go through, the shutdown runs
// when the loop really ends, and coming back to the app (a reopen, a second
// launch) brings the most useful window forward.

#include <filesystem>

#include "core/settings.h"
#include "hub/launch_spec.h"
#include "platform/app.h"
#include "shell/services.h"

namespace kiv::shell {

// The run event handler given to the event loop. Main thread.
void on_run_event(platform::ui::App& app, const Services& services, platform::ui::RunEvent& event);
// on_run_event with the app's parts, for the event loop.
platform::ui::RunEventHandler run_event_handler(std::shared_ptr<const Services> services);

// Brings a visible window (the panel aside) forward; without one, opens a
// chat window when a checkout is known, else the setup wizard. Any thread:
// every window call is carried out on the main thread.
void show_main_ui(platform::ui::App& app, const Services& services,
                  const hub::EnvLookup& env = hub::process_env);

enum class MainWindow { chat, wizard };

// What show_main_ui opens when no window is visible: a chat window when the
// hub settings name a checkout, KIV_HOME is set to something other than
// blanks, or chat.json names a checkout; otherwise the wizard. No folder is
// checked: the chat window checks its own.
MainWindow choose_main_window(const core::Settings& settings, const hub::EnvLookup& env,
                              const std::filesystem::path& chat_json);

} // namespace kiv::shell
