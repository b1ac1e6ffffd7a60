#pragma once

// Logging from code that has the application handle but not the Core at
// hand (window openers, window events, permission queries).

#include <string>

namespace kiv::platform::ui {
class App;
}

namespace kiv::core {

// Writes `text` to the Core's app log; before the Core is registered, only
// "kiv-app: " + text goes to standard error. Never fails.
void log_app(const platform::ui::App& app, std::string text);

// Opens the app log in the user's default application for it, writing
// "log opened" first when the file is not there yet. A failure is logged
// as "<path> could not be opened: <error>". Needs the registered Core.
void open_app_log(platform::ui::App& app);

} // namespace kiv::core
