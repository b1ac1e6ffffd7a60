#pragma once

// The windows made on request: the settings window, any number of chat
// windows and the setup wizard. Each opener builds its window with its
// fixed look and the guards of its web view, or brings the open one
// forward. They may be called from any thread, never fail towards the
// caller (failures go to the app log) and hold no lock while a window is
// built.

#include <memory>
#include <optional>
#include <string>

#include "platform/window.h"
#include "shell/services.h"

namespace kiv::platform::ui {
class App;
}

namespace kiv::core {
class Core;
}

namespace kiv::shell {

inline constexpr const char* settings_label = "settings";
inline constexpr const char* wizard_label = "wizard";
inline constexpr const char* chat_label_prefix = "chat-";
// How far a new chat window sits right of and below the focused one.
inline constexpr double chat_cascade_offset = 28;

void open_settings_window(platform::ui::App& app, const Services& services);
void open_chat_window(platform::ui::App& app, const Services& services);
void open_wizard_window(platform::ui::App& app, const Services& services);

// The guards given to the web views.
platform::ui::MediaDecision deny_media_capture(platform::ui::MediaKind kind);
bool refuse_new_window(const std::string& url);
// Allows a navigation only to the app's own content.
bool app_content_only(const platform::ui::App& app, const std::string& url);

// The settings window's own handler: logs "settings window closed" when
// the user asks to close it, and lets it close.
void settings_window_event(const core::Core* core, const platform::ui::Window& window,
                           platform::ui::WindowEvent& event);

// The windows as they are built. The navigation guard holds the app weakly.
platform::ui::WindowOptions settings_window_options();
platform::ui::WindowOptions
chat_window_options(const std::weak_ptr<platform::ui::App>& app, std::string label,
                    std::optional<platform::ui::LogicalPosition> position);
platform::ui::WindowOptions wizard_window_options(const std::weak_ptr<platform::ui::App>& app);

// Whether a window label names a chat window.
bool is_chat_label(const std::string& label);

} // namespace kiv::shell
