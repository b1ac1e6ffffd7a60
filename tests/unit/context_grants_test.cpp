/*
 * Checks which window may call the app, judged by its label and by where its content comes from.
 * Windows is a set of bits: window_of_label maps a label to one of them, and is_call_allowed tests
 * that bit against the windows a call is granted to. The two label tables drive the first two
 * tests, and the last one pins the capability patterns.
 */
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "context/grants.h"

using namespace kiv::context;

namespace {

// Labels as the windows are named, with the window each one is.
const std::vector<std::pair<std::string, Windows>> known_labels = {
    {"panel", panel_window},  {"settings", settings_window}, {"wizard", wizard_window},
    {"chat-1", chat_windows}, {"chat-2", chat_windows},      {"chat-4294967295", chat_windows},
};

// Labels that are no window of the app.
const std::vector<std::string> stray_labels = {
    "",       "main",   "chat",      "chat_1",   "Chat-1",  "Panel",
    "panel ", " panel", "settings2", "wizard-1", "xchat-1",
};

constexpr Windows all_windows = panel_window | settings_window | chat_windows | wizard_window;

} // namespace

TEST(Grants, EachLabelIsExactlyOneWindow) {
    for (const auto& [label, window] : known_labels) {
        EXPECT_EQ(window_of_label(label), window) << label;
        EXPECT_TRUE(is_call_allowed(window, label, ContentOrigin::app)) << label;
        // Granting every window but the label's own must fail, which shows that the label carries
        // no second bit.
        EXPECT_FALSE(is_call_allowed(all_windows & ~window, label, ContentOrigin::app)) << label;
        // Content that is not the app's own is granted nothing.
        EXPECT_FALSE(is_call_allowed(all_windows, label, ContentOrigin::remote)) << label;
    }
}

TEST(Grants, StrayLabelsGetNothing) {
    for (const std::string& label : stray_labels) {
        // Matching is exact in case, spacing and suffix. A stray label maps to 0, so even a grant
        // to all windows shares no bit with it.
        EXPECT_EQ(window_of_label(label), 0u) << "'" << label << "'";
        EXPECT_FALSE(is_call_allowed(all_windows, label, ContentOrigin::app))
            << "'" << label << "'";
    }
}

TEST(Grants, CapabilitiesAndLabelPatterns) {
    std::map<std::string, std::string> patterns;
    for (const Capability& capability : capabilities()) {
        patterns[std::string(capability.name)] = capability.window_pattern;
    }
    EXPECT_EQ(patterns, (std::map<std::string, std::string>{{"panel-window", "panel"},
                                                            {"settings-window", "settings"},
                                                            {"chat-windows", "chat-*"},
                                                            {"wizard-window", "wizard"}}));
    EXPECT_TRUE(window_label_matches("chat-*", "chat-1"));
    // The star may stand for nothing at all, but the dash before it is required.
    EXPECT_TRUE(window_label_matches("chat-*", "chat-"));
    EXPECT_FALSE(window_label_matches("chat-*", "chat"));
    EXPECT_FALSE(window_label_matches("chat-*", "panel"));
    EXPECT_TRUE(window_label_matches("panel", "panel"));
    EXPECT_FALSE(window_label_matches("panel", "panel-1"));
}
