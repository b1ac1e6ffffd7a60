#pragma once

// Opening things with the system (a file in its default application, the
// hub's log, a pane of the privacy settings) and the plain message dialog.
// None of them waits for the user or reports a failure to its caller: a
// failure goes to the app log, except the hub log's two explanations and
// the camera advice, which the user sees in a dialog.

#include <filesystem>
#include <string>

#include "base/result.h"
#include "platform/dialog.h"
#include "shell/services.h"

namespace kiv::platform::ui {
class App;
}

namespace kiv::shell {

// Opens `path` in the user's default application for it; returns once the
// application has been launched, never waiting for it to exit. Logs
// "<path> could not be opened: <error>" on failure.
void open_with_system(platform::ui::App& app, const Services& services,
                      const std::filesystem::path& path);

// Opens the hub's own log (<hub data folder>/logs/kiv.log), or tells the
// user in a dialog why it cannot.
void open_hub_log(platform::ui::App& app, const Services& services);

// Opens the camera pane of the system's privacy settings; where there is
// none, a dialog tells the user how the camera is granted instead.
void open_camera_privacy_settings(platform::ui::App& app, const Services& services);

// Opens a privacy settings pane by its address: through the app's
// platform::Privacy when there is one, else through the system opener.
base::Status open_privacy_pane(platform::ui::App& app, const Services& services,
                               const std::string& address);

// Shows an informational dialog with one button and returns at once; the
// answer is not used.
void show_message_dialog(platform::ui::App& app, const Services& services, std::string title,
                         std::string text);
// A message dialog of the given kind; a dialog that cannot be shown is logged.
void show_dialog(platform::ui::App& app, const Services& services, platform::ui::MessageKind kind,
                 std::string title, std::string text);

} // namespace kiv::shell
