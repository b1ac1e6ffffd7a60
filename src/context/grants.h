#pragma once

#include <span>
#include <string_view>

namespace kiv::context {

// Which windows may call a command. Each window may call exactly the
// commands its view uses; the backend checks every call from a page against
// the command table's grants before the dispatcher sees it. The commands
// themselves, with the windows each may be called from, are rows of the
// command table (commands/dispatcher.cpp).

// Where the calling page's content came from. Only the app's own content
// (the embedded front end) is granted anything.
enum class ContentOrigin { app, remote };

// A set of app windows, as bits.
using Windows = unsigned;

inline constexpr Windows panel_window = 1u << 0;
inline constexpr Windows settings_window = 1u << 1;
inline constexpr Windows chat_windows = 1u << 2;
inline constexpr Windows wizard_window = 1u << 3;

// A kind of window: the capability's name and the labels it covers.
struct Capability {
    std::string_view name;
    std::string_view window_pattern;
    Windows window;
};

// The four capabilities: panel-window, settings-window, chat-windows,
// wizard-window.
std::span<const Capability> capabilities();

// "panel", "settings" and "wizard" match only themselves; a pattern ending in
// "*" matches every label that begins with what comes before it.
bool window_label_matches(std::string_view pattern, std::string_view label);

// The window of that label, or 0 for a label that is no window of the app.
Windows window_of_label(std::string_view label);

// Whether a page in the window `label`, showing content from `origin`, may
// call a command granted to `granted`.
bool is_call_allowed(Windows granted, std::string_view label, ContentOrigin origin);

} // namespace kiv::context
