#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace kiv::context {

// Which window may call which command. Each window may call exactly the
// commands its view uses; the backend checks every call from a page against
// this table before the dispatcher sees it.

// Where the calling page's content came from. Only the app's own content
// (the embedded front end) is granted anything.
enum class ContentOrigin { app, remote };

// A grant of commands to the windows whose label matches one pattern.
struct Capability {
    std::string_view name;
    std::string_view window_pattern;
    std::span<const std::string_view> commands;
};

// One command key with the window patterns that may call it. The key is an
// app command's name or "plugin:<plugin>|<command>" for a framework command.
struct GrantRow {
    std::string_view key;
    std::vector<std::string_view> window_patterns;
};

// The 33 app commands, in the dispatcher's table order.
std::span<const std::string_view> app_commands();

bool is_app_command(std::string_view name);

// The four capabilities: panel-window, settings-window, chat-windows,
// wizard-window.
std::span<const Capability> capabilities();

// The capabilities resolved into one row per command key, ordered by key.
// Keys granted to no window have no row.
const std::vector<GrantRow>& grant_table();

// Whether any window is granted the key: a call of a key without grants is
// answered as an unknown command rather than a refused one.
bool is_granted_anywhere(std::string_view command_key);

// "panel", "settings" and "wizard" match only themselves; a pattern ending in
// "*" matches every label that begins with what comes before it.
bool window_label_matches(std::string_view pattern, std::string_view label);

// Whether a page in the window `label`, showing content from `origin`, may
// call `command_key`.
bool is_call_allowed(std::string_view command_key, std::string_view label, ContentOrigin origin);

// The framework commands the views use: following events (panel and settings)
// and the folder picker (settings).
inline constexpr std::string_view event_listen_command = "plugin:event|listen";
inline constexpr std::string_view event_unlisten_command = "plugin:event|unlisten";
inline constexpr std::string_view dialog_open_command = "plugin:dialog|open";

} // namespace kiv::context
