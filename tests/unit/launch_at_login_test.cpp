/*
 * Covers turning launch at login on and off, and the rule about where the program must be
 * installed for it. ScriptedLoginItems plays the system's login item, and LoginFixture pairs it
 * with a core in a temporary folder. The tests call set_launch_at_login and compare four things:
 * the result, the calls that reached the login item, the recorded login state and the last log
 * line. The location rule is also tested by itself through launch_location_problem, with plain
 * paths and with a home folder behind a symbolic link.
 */
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "core/core.h"
#include "platform/login_items.h"
#include "shell/launch_at_login.h"
#include "support/temp_dir.h"
#include "support/test_core.h"

namespace kiv::shell_test {
namespace {

using core::LoginStatus;
using shell::launch_location_problem;
using shell::LaunchLocation;
using shell::set_launch_at_login;
namespace s = platform::login_item_status;

// A login item whose status and call results are scripted; records the
// calls that would change it.
class ScriptedLoginItems final : public platform::LoginItems {
public:
    std::int64_t current = s::not_registered;
    // The status after a successful call.
    std::int64_t after_register = s::enabled;
    std::int64_t after_unregister = s::not_registered;
    // While this is set, register and unregister fail with its text and leave the status as it
    // was. It stays in force until it is reset.
    std::optional<std::string> call_error;
    std::vector<std::string> calls;

    std::int64_t status() override { return current; }
    base::Status register_item() override { return call("register", after_register); }
    base::Status unregister_item() override { return call("unregister", after_unregister); }
    base::Status open_system_settings() override { return {}; }

private:
    base::Status call(const char* name, std::int64_t after) {
        // Recorded before the failure check, so a refused call is listed as well.
        calls.push_back(name);
        if (call_error) {
            return base::fail(*call_error);
        }
        current = after;
        return {};
    }
};

// A core whose recorded login status starts as not_found, next to a login item that starts as
// not_registered. The two differ on purpose in the tests' favour: a status copied from the login
// item can be told from one left over.
struct LoginFixture {
    LoginFixture() {
        test::TestCoreOptions options;
        options.login = LoginStatus::not_found;
        core = std::make_unique<core::Core>(test::test_core_config(dir.path(), options, nullptr));
    }

    // Returns the message of the last log line without the 20 characters in front of it. With two
    // lines of 30 characters the text has 62; without the final newline the last break is at index
    // 30, the line starts at 31, and 10 characters of message remain. A last line shorter than 20
    // characters would make substr throw.
    std::string last_log_line() {
        std::string text = test::read_text(core->logger->path());
        if (text.empty()) {
            return {};
        }
        text.pop_back();
        return text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1)
            .substr(20);
    }

    // Declared before the core, so it is destroyed after it and the folder outlives the logger
    // that writes there.
    test::TempDir dir;
    std::unique_ptr<core::Core> core;
    ScriptedLoginItems items;
};

// Passed as a function, not as a value, because set_launch_at_login asks for the location itself
// and only when it needs it.
LaunchLocation installed() {
    return {std::filesystem::path("/usr/bin/kiv-app"), "/home/ada"};
}

TEST(LaunchAtLogin, DecisionTable) {
    struct Case {
        std::int64_t current;
        bool enabled;
        // Empty by default: a row without calls expects that the login item is left untouched.
        std::vector<std::string> calls = {};
        LoginStatus result;
        std::string log;
    };
    // Switching on registers unless the item is enabled or waiting for approval; switching off
    // unregisters only in those two states. Unknown numbers count as not found: 17 leads to a
    // registration, and -3 with the switch off makes no call and is reported as NotFound.
    const std::vector<Case> cases = {
        {.current = s::enabled,
         .enabled = true,
         .result = LoginStatus::enabled,
         .log = "launch at login on (login item: Enabled)"},
        {.current = s::requires_approval,
         .enabled = true,
         .result = LoginStatus::requires_approval,
         .log = "launch at login on (login item: RequiresApproval)"},
        {.current = s::not_registered,
         .enabled = true,
         .calls = {"register"},
         .result = LoginStatus::enabled,
         .log = "launch at login on (login item: Enabled)"},
        {.current = s::not_found,
         .enabled = true,
         .calls = {"register"},
         .result = LoginStatus::enabled,
         .log = "launch at login on (login item: Enabled)"},
        {.current = 17,
         .enabled = true,
         .calls = {"register"},
         .result = LoginStatus::enabled,
         .log = "launch at login on (login item: Enabled)"},
        {.current = s::enabled,
         .enabled = false,
         .calls = {"unregister"},
         .result = LoginStatus::not_registered,
         .log = "launch at login off (login item: NotRegistered)"},
        {.current = s::requires_approval,
         .enabled = false,
         .calls = {"unregister"},
         .result = LoginStatus::not_registered,
         .log = "launch at login off (login item: NotRegistered)"},
        {.current = s::not_registered,
         .enabled = false,
         .result = LoginStatus::not_registered,
         .log = "launch at login off (login item: NotRegistered)"},
        {.current = s::not_found,
         .enabled = false,
         .result = LoginStatus::not_found,
         .log = "launch at login off (login item: NotFound)"},
        {.current = -3,
         .enabled = false,
         .result = LoginStatus::not_found,
         .log = "launch at login off (login item: NotFound)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.current) + (c.enabled ? " on" : " off"));
        LoginFixture f;
        // Planted so that the comparison of the whole login state below also proves that a success
        // clears an earlier problem.
        f.core->login.lock()->problem = "an old problem";
        f.items.current = c.current;
        auto result = set_launch_at_login(*f.core, f.items, c.enabled, installed);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, c.result);
        EXPECT_EQ(f.items.calls, c.calls);
        EXPECT_EQ(f.core->login.copy(), (core::LoginState{c.result, std::nullopt}));
        EXPECT_EQ(f.last_log_line(), c.log);
    }
}

TEST(LaunchAtLogin, TheRegisteredStatusIsReadAgain) {
    LoginFixture f;
    // The registration succeeds but leaves the item waiting for approval, so a result that assumed
    // enabled after a successful call would be wrong.
    f.items.after_register = s::requires_approval;
    auto result = set_launch_at_login(*f.core, f.items, true, installed);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, LoginStatus::requires_approval);
    EXPECT_EQ(f.last_log_line(), "launch at login on (login item: RequiresApproval)");
}

TEST(LaunchAtLogin, ASystemRefusalIsRecordedWithTheStatusReadAgain) {
    LoginFixture f;
    f.items.current = s::enabled;
    f.items.call_error = "the autostart folder is read-only";
    auto result = set_launch_at_login(*f.core, f.items, false, installed);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the autostart folder is read-only");
    // The refused call changed nothing, so the status read afterwards is still enabled, and it is
    // stored together with the reason.
    EXPECT_EQ(f.core->login.copy(),
              (core::LoginState{LoginStatus::enabled, "the autostart folder is read-only"}));
    EXPECT_EQ(f.last_log_line(),
              "launch at login could not be turned off: the autostart folder is read-only");

    // The next success clears the problem.
    f.items.call_error.reset();
    ASSERT_TRUE(set_launch_at_login(*f.core, f.items, false, installed));
    EXPECT_EQ(f.core->login.copy(), (core::LoginState{LoginStatus::not_registered, std::nullopt}));
}

TEST(LaunchAtLogin, OnlyAnInstalledCopyIsRegistered) {
    const std::string needs = "Launch at login needs kiv installed in /usr, /opt or ~/.local; "
                              "this copy runs from ";
    const std::string tail = ". Quit it, install kiv there and open that one.";
    struct Case {
        std::string executable;
        std::optional<std::string> home;
        bool installed;
    };
    // Folders are compared part by part after the path is normalized: /usrx and .locals do not
    // match, and /usr/../tmp counts as /tmp. The folder itself is not enough, so /usr alone fails.
    // The ~/.local rule needs an absolute home; without one, or with relative/home, the same path
    // is refused. A usr folder deeper down, as under /tmp/.mount_kivXYZ, does not count either.
    const std::vector<Case> cases = {
        {"/usr/bin/kiv-app", "/home/ada", true},
        {"/usr/local/bin/kiv-app", std::nullopt, true},
        {"/usr/lib/kiv/kiv-app", "/home/ada", true},
        {"/opt/kiv/kiv-app", "/home/ada", true},
        {"/home/ada/.local/bin/kiv-app", "/home/ada", true},
        {"/home/ada/.local/bin/kiv-app", "/home/ada/", true},
        {"/home/ada/Downloads/kiv-app", "/home/ada", false},
        {"/home/ada/src/kiv/build/src/kiv-app", "/home/ada", false},
        {"/tmp/.mount_kivXYZ/usr/bin/kiv-app", "/home/ada", false},
        {"/home/ada/.local/bin/kiv-app", std::nullopt, false},
        {"/home/ada/.local/bin/kiv-app", "relative/home", false},
        {"/home/ada/.locals/kiv-app", "/home/ada", false},
        {"/usr/../tmp/kiv-app", "/home/ada", false},
        {"/usr", "/home/ada", false},
        {"/usrx/bin/kiv-app", "/home/ada", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.executable);
        auto problem = launch_location_problem({std::filesystem::path(c.executable), c.home});
        if (c.installed) {
            EXPECT_FALSE(problem) << *problem;
        } else {
            ASSERT_TRUE(problem);
            EXPECT_EQ(*problem, needs + c.executable + tail);
        }
    }
    // When the program's own path could not be found out, that error is the problem text, without
    // the sentence about folders around it.
    auto unknown = launch_location_problem({base::fail("No such file or directory"), "/home/ada"});
    ASSERT_TRUE(unknown);
    EXPECT_EQ(*unknown, "No such file or directory");
}

// Where /home links elsewhere (/var/home on image-based systems), HOME
// names the link while the kernel reports the program's resolved path.
TEST(LaunchAtLogin, AHomeReachedThroughALinkCountsWhereItLeads) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    // The temporary folder may itself be reached through a link, so it is resolved first;
    // otherwise this would not be the path that resolving home leads to.
    const fs::path real = fs::canonical(dir.path()) / "var" / "home";
    fs::create_directories(real / "ada" / ".local" / "bin");
    fs::create_directory_symlink(real, dir / "home");
    const std::string home = (dir / "home" / "ada").string();
    struct Case {
        fs::path executable;
        bool installed;
    };
    // Home is given through the link in each row. The executable is accepted under the real path
    // as well as under the linked one, while neighbours of .local and .local itself are still
    // refused.
    const std::vector<Case> cases = {
        {real / "ada" / ".local" / "bin" / "kiv-app", true},
        {dir / "home" / "ada" / ".local" / "bin" / "kiv-app", true},
        {real / "ada" / "Downloads" / "kiv-app", false},
        {real / "ada" / ".locals" / "kiv-app", false},
        {real / "ada" / ".local", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.executable.string());
        auto problem = launch_location_problem({c.executable, home});
        EXPECT_EQ(problem.has_value(), !c.installed) << problem.value_or("");
    }
}

TEST(LaunchAtLogin, AnUninstalledCopyFailsBeforeAnySystemCall) {
    LoginFixture f;
    // Differs from the fixture's recorded not_found, so the check of the status below shows that
    // it is read from the login item even when the location is refused.
    f.items.current = s::requires_approval;
    auto result = set_launch_at_login(*f.core, f.items, true, [] {
        return LaunchLocation{std::filesystem::path("/home/ada/Downloads/kiv-app"), "/home/ada"};
    });
    ASSERT_FALSE(result);
    EXPECT_TRUE(f.items.calls.empty());
    EXPECT_EQ(f.core->login.copy().status, LoginStatus::requires_approval);
    EXPECT_EQ(f.core->login.copy().problem, result.error());
    EXPECT_EQ(f.last_log_line(), "launch at login could not be turned on: " + result.error());

    // Turning it off works from anywhere: the location is not even asked.
    bool asked = false;
    // The item still waits for approval, since the refused attempt made no call, so switching off
    // has something to unregister.
    auto off = set_launch_at_login(*f.core, f.items, false, [&] {
        asked = true;
        return LaunchLocation{};
    });
    ASSERT_TRUE(off);
    EXPECT_FALSE(asked);
    EXPECT_EQ(f.items.calls, std::vector<std::string>{"unregister"});
}

} // namespace
} // namespace kiv::shell_test
