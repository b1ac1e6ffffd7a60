#include "context/grants.h"

#include <algorithm>
#include <array>
#include <map>

namespace kiv::context {

namespace {

constexpr std::array<std::string_view, 33> command_names = {
    "quit",
    "snapshot",
    "log_tail",
    "open_log",
    "new_chat",
    "panel_fit",
    "pty_start",
    "pty_write",
    "open_link",
    "lock_guard",
    "panel_hide",
    "pty_resize",
    "wizard_run",
    "set_run_hub",
    "home_status",
    "choose_home",
    "open_wizard",
    "open_hub_log",
    "open_settings",
    "check_updates",
    "wizard_status",
    "wizard_cancel",
    "set_sleep_mode",
    "wizard_install",
    "wizard_discover",
    "open_login_items",
    "wizard_pty_start",
    "save_hub_settings",
    "set_check_updates",
    "wizard_permission",
    "set_launch_at_login",
    "open_camera_settings",
    "wizard_permission_settings",
};

// What each window's view invokes, and nothing else.

constexpr std::string_view panel_commands[] = {
    event_listen_command,
    event_unlisten_command,
    "check_updates",
    "lock_guard",
    "new_chat",
    "open_camera_settings",
    "open_hub_log",
    "open_log",
    "open_login_items",
    "open_settings",
    "open_wizard",
    "panel_fit",
    "panel_hide",
    "quit",
    "set_launch_at_login",
    "set_run_hub",
    "set_sleep_mode",
    "snapshot",
};

constexpr std::string_view settings_commands[] = {
    event_listen_command,
    event_unlisten_command,
    dialog_open_command,
    "check_updates",
    "lock_guard",
    "log_tail",
    "new_chat",
    "open_camera_settings",
    "open_hub_log",
    "open_log",
    "open_login_items",
    "open_wizard",
    "quit",
    "save_hub_settings",
    "set_check_updates",
    "set_launch_at_login",
    "set_run_hub",
    "set_sleep_mode",
    "snapshot",
};

constexpr std::string_view chat_commands[] = {
    "choose_home", "home_status", "open_link", "open_wizard",
    "pty_resize",  "pty_start",   "pty_write",
};

constexpr std::string_view wizard_commands[] = {
    "new_chat",         "open_link",           "open_settings",     "pty_resize",
    "pty_write",        "set_launch_at_login", "set_run_hub",       "wizard_cancel",
    "wizard_discover",  "wizard_install",      "wizard_permission", "wizard_permission_settings",
    "wizard_pty_start", "wizard_run",          "wizard_status",
};

const std::array<Capability, 4> capability_list = {{
    {"panel-window", "panel", panel_commands},
    {"settings-window", "settings", settings_commands},
    {"chat-windows", "chat-*", chat_commands},
    {"wizard-window", "wizard", wizard_commands},
}};

std::vector<GrantRow> resolve() {
    std::map<std::string_view, std::vector<std::string_view>> by_key;
    for (const Capability& capability : capability_list) {
        for (std::string_view command : capability.commands) {
            by_key[command].push_back(capability.window_pattern);
        }
    }
    std::vector<GrantRow> rows;
    rows.reserve(by_key.size());
    for (auto& [key, patterns] : by_key) {
        rows.push_back(GrantRow{key, std::move(patterns)});
    }
    return rows;
}

} // namespace

std::span<const std::string_view> app_commands() {
    return command_names;
}

bool is_app_command(std::string_view name) {
    return std::find(command_names.begin(), command_names.end(), name) != command_names.end();
}

std::span<const Capability> capabilities() {
    return capability_list;
}

const std::vector<GrantRow>& grant_table() {
    static const std::vector<GrantRow> table = resolve();
    return table;
}

bool window_label_matches(std::string_view pattern, std::string_view label) {
    if (!pattern.empty() && pattern.back() == '*') {
        return label.starts_with(pattern.substr(0, pattern.size() - 1));
    }
    return pattern == label;
}

namespace {

const GrantRow* find_row(std::string_view command_key) {
    const std::vector<GrantRow>& table = grant_table();
    auto row =
        std::lower_bound(table.begin(), table.end(), command_key,
                         [](const GrantRow& r, std::string_view key) { return r.key < key; });
    return row == table.end() || row->key != command_key ? nullptr : &*row;
}

} // namespace

bool is_granted_anywhere(std::string_view command_key) {
    return find_row(command_key) != nullptr;
}

bool is_call_allowed(std::string_view command_key, std::string_view label, ContentOrigin origin) {
    const GrantRow* row = origin == ContentOrigin::app ? find_row(command_key) : nullptr;
    if (row == nullptr) {
        return false;
    }
    return std::any_of(
        row->window_patterns.begin(), row->window_patterns.end(),
        [&](std::string_view pattern) { return window_label_matches(pattern, label); });
}

} // namespace kiv::context
