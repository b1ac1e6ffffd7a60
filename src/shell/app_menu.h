#pragma once

// The application menu and the one handler behind it and the tray menu.
// The handler runs on the main thread and never blocks it for long: the
// hub switch and the lock request run on threads of their own, the update
// check in the background, and the Quit question is answered off the main
// thread.

#include <string>

#include "base/result.h"
#include "platform/app.h"
#include "shell/services.h"

namespace kiv::shell {

namespace ui = platform::ui;

inline constexpr const char* quit_question_title = "Quit kiv?";
inline constexpr const char* quit_question_confirm = "Quit kiv";
inline constexpr const char* quit_question_cancel = "Cancel";
// The Quit question's text: two paragraphs.
extern const char* const quit_question_text;

inline constexpr const char* login_error_title = "Launch at login";
// "The autostart entry could not be changed: <error>" and a paragraph on
// where launch at login works.
std::string login_error_text(const std::string& error);

// The four submenus "kiv", "File", "Edit" and "Window". The error is the
// menu facility's.
base::Result<ui::Menu> build_app_menu(ui::App& app);

// Every chosen item of the tray menu and the app menu, by its id; an id it
// does not know is ignored. Main thread.
void on_menu_event(ui::App& app, const Services& services, const ui::MenuEvent& event);
// on_menu_event with the app's parts, for the app builder.
ui::MenuEventHandler menu_event_handler(std::shared_ptr<const Services> services);

// The answer to the Quit question: quits when the confirming button was
// chosen; anything else leaves the app running.
void on_quit_answer(ui::App& app, const Services& services, const ui::DialogAnswer& answer);

// An error dialog with the single default button, shown on the main
// thread; returns at once and does not wait for the answer.
void show_error_dialog(ui::App& app, const Services& services, std::string title, std::string text);

} // namespace kiv::shell
