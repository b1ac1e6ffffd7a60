#pragma once

// Logging from code that may run before the Core exists, or in an app built
// without one (window openers, window events, permission queries).

#include <string>

namespace kiv::platform::ui {
class App;
}

namespace kiv::core {

class Core;

// Writes `text` to the Core's app log; without a Core (before the setup step
// built it), only "kiv-app: " + text goes to standard error. Never fails.
void log_app(const Core* core, std::string text);

// Opens the app log in the user's default application for it, writing
// "log opened" first when the file is not there yet. A failure is logged
// as "<path> could not be opened: <error>". Nothing without a Core.
void open_app_log(platform::ui::App& app, const Core* core);

} // namespace kiv::core
