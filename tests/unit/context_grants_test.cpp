#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>

#include "context/grants.h"

using namespace kiv::context;

namespace {

// The grants by command, written out independently of the per-window lists
// the code is built from: any drift between the two shows up here.
const std::map<std::string, std::set<std::string>>& expected_windows() {
    static const std::map<std::string, std::set<std::string>> table = [] {
        std::map<std::string, std::set<std::string>> t;
        auto grant = [&](std::initializer_list<const char*> commands,
                         std::set<std::string> windows) {
            for (const char* command : commands) {
                t[command] = windows;
            }
        };
        grant({"check_updates", "lock_guard", "open_camera_settings", "open_hub_log", "open_log",
               "open_login_items", "quit", "set_sleep_mode", "snapshot"},
              {"panel", "settings"});
        grant({"set_launch_at_login", "set_run_hub", "new_chat"}, {"panel", "settings", "wizard"});
        grant({"open_wizard"}, {"chat", "panel", "settings"});
        grant({"open_settings"}, {"panel", "wizard"});
        grant({"panel_fit", "panel_hide"}, {"panel"});
        grant({"log_tail", "save_hub_settings", "set_check_updates"}, {"settings"});
        grant({"open_link", "pty_resize", "pty_write"}, {"chat", "wizard"});
        grant({"choose_home", "home_status", "pty_start"}, {"chat"});
        grant({"wizard_cancel", "wizard_discover", "wizard_install", "wizard_permission",
               "wizard_permission_settings", "wizard_pty_start", "wizard_run", "wizard_status"},
              {"wizard"});
        grant({"plugin:event|listen", "plugin:event|unlisten"}, {"panel", "settings"});
        grant({"plugin:dialog|open"}, {"settings"});
        return t;
    }();
    return table;
}

// Labels as the windows are named, with the kind of window each one is.
const std::vector<std::pair<std::string, std::string>> known_labels = {
    {"panel", "panel"}, {"settings", "settings"}, {"wizard", "wizard"},
    {"chat-1", "chat"}, {"chat-2", "chat"},       {"chat-4294967295", "chat"},
};

// Labels that are no window of the app.
const std::vector<std::string> stray_labels = {
    "",       "main",   "chat",      "chat_1",   "Chat-1",  "Panel",
    "panel ", " panel", "settings2", "wizard-1", "xchat-1",
};

} // namespace

TEST(Grants, EveryKnownWindowCallsExactlyItsCommands) {
    ASSERT_EQ(app_commands().size(), 33u);
    std::set<std::string> names(app_commands().begin(), app_commands().end());
    ASSERT_EQ(names.size(), 33u);
    for (const auto& [command, windows] : expected_windows()) {
        if (!command.starts_with("plugin:")) {
            EXPECT_TRUE(names.count(command)) << command;
        }
    }
    for (const auto& [label, kind] : known_labels) {
        for (const auto& [command, windows] : expected_windows()) {
            EXPECT_EQ(is_call_allowed(command, label, ContentOrigin::app), windows.count(kind) == 1)
                << label << " calling " << command;
            EXPECT_FALSE(is_call_allowed(command, label, ContentOrigin::remote))
                << "remote content in " << label << " calling " << command;
        }
    }
}

TEST(Grants, EachWindowHasItsCount) {
    std::map<std::string, int> counts;
    for (const auto& [label, kind] : known_labels) {
        int allowed = 0;
        for (std::string_view command : app_commands()) {
            allowed += is_call_allowed(command, label, ContentOrigin::app) ? 1 : 0;
        }
        counts[kind] = allowed;
    }
    EXPECT_EQ(counts["panel"], 16);
    EXPECT_EQ(counts["settings"], 16);
    EXPECT_EQ(counts["wizard"], 15);
    EXPECT_EQ(counts["chat"], 7);
}

TEST(Grants, StrayLabelsAndUnknownCommandsGetNothing) {
    for (const std::string& label : stray_labels) {
        for (const auto& [command, windows] : expected_windows()) {
            EXPECT_FALSE(is_call_allowed(command, label, ContentOrigin::app))
                << "'" << label << "' " << command;
        }
    }
    for (const char* command :
         {"Quit", "quit ", "", "plugin:opener|open_url", "plugin:updater|check",
          "plugin:window|close", "plugin:event|emit"}) {
        for (const auto& [label, kind] : known_labels) {
            EXPECT_FALSE(is_call_allowed(command, label, ContentOrigin::app))
                << label << " " << command;
        }
    }
}

TEST(Grants, ResolvedTableIsOrderedByKeyWithOneEntryPerGrantingWindow) {
    const auto& table = grant_table();
    ASSERT_EQ(table.size(), expected_windows().size());
    EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                               [](const GrantRow& a, const GrantRow& b) { return a.key < b.key; }));
    std::size_t entries = 0;
    for (const GrantRow& row : table) {
        std::set<std::string> patterns(row.window_patterns.begin(), row.window_patterns.end());
        EXPECT_EQ(patterns.size(), row.window_patterns.size()) << row.key;
        entries += row.window_patterns.size();
    }
    // 18 for the panel, 19 for settings, 7 for chat windows, 15 for the wizard.
    EXPECT_EQ(entries, 59u);

    std::map<std::string, std::string> patterns;
    for (const Capability& capability : capabilities()) {
        patterns[std::string(capability.name)] = capability.window_pattern;
    }
    EXPECT_EQ(patterns, (std::map<std::string, std::string>{{"panel-window", "panel"},
                                                            {"settings-window", "settings"},
                                                            {"chat-windows", "chat-*"},
                                                            {"wizard-window", "wizard"}}));
}

TEST(Grants, LabelPatterns) {
    EXPECT_TRUE(window_label_matches("chat-*", "chat-1"));
    EXPECT_TRUE(window_label_matches("chat-*", "chat-"));
    EXPECT_FALSE(window_label_matches("chat-*", "chat"));
    EXPECT_FALSE(window_label_matches("chat-*", "panel"));
    EXPECT_TRUE(window_label_matches("panel", "panel"));
    EXPECT_FALSE(window_label_matches("panel", "panel-1"));
    EXPECT_TRUE(is_granted_anywhere("pty_start"));
    EXPECT_TRUE(is_granted_anywhere("plugin:dialog|open"));
    EXPECT_FALSE(is_granted_anywhere("plugin:opener|open_url"));
    EXPECT_FALSE(is_granted_anywhere("Quit"));
    EXPECT_TRUE(is_app_command("wizard_permission_settings"));
    EXPECT_FALSE(is_app_command("plugin:event|listen"));
}
