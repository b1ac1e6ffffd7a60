/*
 * Checks how ui::Paths turns environment variables into the app's data, log and home folders.
 * Cases hand it a lookup function built from a map, so they state their variables without changing
 * the environment of the test process. The folder cases compare exact paths. The case with an
 * empty HOME can only ask for a non-empty absolute path, since the answer depends on the user who
 * runs the test.
 */
#include <gtest/gtest.h>
#include <map>

#include "platform/paths.h"

namespace kiv::platform {
namespace {

ui::Paths::Env env_of(std::map<std::string, std::string> vars) {
    // The lambda keeps its own copy of the map, so it stays valid after env_of returns. An unset
    // name gives nullopt and a name set to "" gives an empty string, which the row with an empty
    // XDG_STATE_HOME needs kept apart.
    return [vars](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) {
            return std::nullopt;
        }
        return it->second;
    };
}

TEST(Paths, FoldersFollowTheXdgBaseDirectories) {
    struct Row {
        std::map<std::string, std::string> env;
        std::string data;
        std::string logs;
    };
    const Row rows[] = {
        {{{"HOME", "/home/ada"}},
         "/home/ada/.local/share/com.kiv.app",
         "/home/ada/.local/state/com.kiv.app/logs"},
        {{{"HOME", "/home/ada"}, {"XDG_DATA_HOME", "/data"}, {"XDG_STATE_HOME", "/state"}},
         "/data/com.kiv.app",
         "/state/com.kiv.app/logs"},
        // Relative or empty values do not count.
        {{{"HOME", "/home/ada"}, {"XDG_DATA_HOME", "data"}, {"XDG_STATE_HOME", ""}},
         "/home/ada/.local/share/com.kiv.app",
         "/home/ada/.local/state/com.kiv.app/logs"},
    };
    for (const Row& row : rows) {
        ui::Paths paths("com.kiv.app", env_of(row.env));
        EXPECT_EQ(*paths.app_data_dir(), std::filesystem::path(row.data));
        EXPECT_EQ(*paths.app_log_dir(), std::filesystem::path(row.logs));
    }
}

TEST(Paths, AnEmptyHomeFallsBackToTheUserDatabase) {
    ui::Paths paths("com.kiv.app", env_of({{"HOME", ""}}));
    auto home = paths.home_dir();
    ASSERT_TRUE(home);
    EXPECT_FALSE(home->empty());
    EXPECT_TRUE(home->is_absolute());
    EXPECT_EQ(*ui::Paths("x", env_of({{"HOME", "/h"}})).home_dir(), std::filesystem::path("/h"));
}

} // namespace
} // namespace kiv::platform
