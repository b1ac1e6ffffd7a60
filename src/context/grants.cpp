/*
 * Decides whether a window may make a call by turning its label into window bits and testing them
 * against the bits granted.
 */
#include "context/grants.h"

#include <array>

namespace kiv::context {

namespace {

constexpr std::array<Capability, 4> capability_list = {{
    {"panel-window", "panel", panel_window},
    {"settings-window", "settings", settings_window},
    {"chat-windows", "chat-*", chat_windows},
    {"wizard-window", "wizard", wizard_window},
}};

} // namespace

std::span<const Capability> capabilities() {
    return capability_list;
}

bool window_label_matches(std::string_view pattern, std::string_view label) {
    // "chat-*" matches "chat-7" and also the bare "chat-", but not "chat".
    if (!pattern.empty() && pattern.back() == '*') {
        return label.starts_with(pattern.substr(0, pattern.size() - 1));
    }
    return pattern == label;
}

Windows window_of_label(std::string_view label) {
    Windows windows = 0;
    for (const Capability& capability : capability_list) {
        if (window_label_matches(capability.window_pattern, label)) {
            windows |= capability.window;
        }
    }
    return windows;
}

bool is_call_allowed(Windows granted, std::string_view label, ContentOrigin origin) {
    // An unknown label yields no bits, so the test fails whatever was granted. Remote content is
    // refused before its label is looked at.
    return origin == ContentOrigin::app && (granted & window_of_label(label)) != 0;
}

} // namespace kiv::context
