// The login item on Linux: an XDG autostart entry, read back the way
// desktop sessions read it.

#include <glib.h>

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>

#include "platform/linux/login_items.h"
#include "support/temp_dir.h"

using kiv::platform::linux::AutostartConfig;
using kiv::platform::linux::default_autostart_dir;
using kiv::platform::linux::desktop_exec_value;
using kiv::platform::linux::LoginItems;
using kiv::test::read_text;
using kiv::test::TempDir;
using kiv::test::write_text;
namespace status = kiv::platform::login_item_status;

namespace {

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    // The old value is copied before the change, because the pointer from getenv may not survive a
    // setenv. A null value removes the variable for the scope.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // A variable that was unset before is removed again, not left as an empty string, which a
    // program can tell apart.
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // The pointer is kept without a copy, so the name must outlive the object; the tests pass
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// The command a desktop session runs for an entry: the string value
// unescaped by the key-file reader, "%%" expanded, then unquoted.
std::vector<std::string> command_of_entry(const std::string& entry_text) {
    GKeyFile* file = g_key_file_new();
    EXPECT_TRUE(g_key_file_load_from_data(file, entry_text.data(), entry_text.size(),
                                          G_KEY_FILE_NONE, nullptr));
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    g_key_file_free(file);
    std::string expanded;
    // Of a "%%" pair the first is kept and the second skipped, so "/100%%" becomes "/100%". A
    // missing Exec gives a null pointer and the loop does not run.
    for (const char* p = exec; p != nullptr && *p != '\0'; ++p) {
        expanded.push_back(*p);
        if (p[0] == '%' && p[1] == '%') {
            ++p;
        }
    }
    g_free(exec);
    gchar** argv = nullptr;
    std::vector<std::string> out;
    // Quotes and backslashes are resolved by shell rules. An empty or badly quoted line fails to
    // parse and gives an empty command.
    if (g_shell_parse_argv(expanded.c_str(), nullptr, &argv, nullptr)) {
        for (gchar** a = argv; *a != nullptr; ++a) {
            out.emplace_back(*a);
        }
        g_strfreev(argv);
    }
    return out;
}

// The autostart folder is just a path at this point, so registering has to create it. The TempDir
// must outlive the returned items.
LoginItems items_in(const TempDir& dir, std::vector<std::string> command = {"/opt/kiv/kiv-app"}) {
    AutostartConfig c;
    c.autostart_dir = dir / "autostart";
    c.command = std::move(command);
    return LoginItems(c);
}

} // namespace

TEST(LoginItems, AutostartFolderFollowsXdgConfigHome) {
    // A fixed HOME makes the two fallback answers the same on any machine.
    ScopedEnv home("HOME", "/home/me");
    {
        ScopedEnv config("XDG_CONFIG_HOME", "/srv/cfg");
        EXPECT_EQ(default_autostart_dir(), "/srv/cfg/autostart");
    }
    {
        ScopedEnv config("XDG_CONFIG_HOME", "relative/cfg");
        EXPECT_EQ(default_autostart_dir(), "/home/me/.config/autostart")
            << "a relative value is ignored";
    }
    {
        ScopedEnv config("XDG_CONFIG_HOME", nullptr);
        EXPECT_EQ(default_autostart_dir(), "/home/me/.config/autostart");
    }
}

TEST(LoginItems, RegisterStatusUnregister) {
    TempDir dir;
    LoginItems items = items_in(dir);
    EXPECT_EQ(items.status(), status::not_registered);

    ASSERT_TRUE(items.register_item().ok());
    EXPECT_EQ(items.status(), status::enabled);
    // The entire text is compared, so a change in key order or an added key shows up here. The
    // path needs no quotes and appears as it is.
    EXPECT_EQ(read_text(items.entry_path()), "[Desktop Entry]\n"
                                             "Type=Application\n"
                                             "Name=kiv\n"
                                             "Exec=/opt/kiv/kiv-app\n"
                                             "Terminal=false\n"
                                             "X-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(items.entry_path().filename(), "com.kiv.app.desktop");

    ASSERT_TRUE(items.unregister_item().ok());
    EXPECT_EQ(items.status(), status::not_registered);
    EXPECT_TRUE(items.unregister_item().ok()) << "nothing to remove is no failure";
}

TEST(LoginItems, WithoutACommandTheRunningExecutableIsRegistered) {
    TempDir dir;
    // An empty command means the running program, which in this case is the test binary, so
    // /proc/self/exe names the expected path.
    LoginItems items = items_in(dir, {});
    ASSERT_TRUE(items.register_item().ok());
    const std::vector<std::string> command = command_of_entry(read_text(items.entry_path()));
    ASSERT_EQ(command.size(), 1u);
    EXPECT_EQ(command[0], std::filesystem::read_symlink("/proc/self/exe").string());
}

TEST(LoginItems, EntriesSwitchedOffOrUnreadable) {
    struct Case {
        std::string content;
        std::int64_t status;
    };
    // Either switch, Hidden=true or the GNOME key set to false, makes an existing entry count as
    // not registered. Hidden=false is the same as leaving it out. A file without a readable
    // [Desktop Entry] group is not_found.
    const Case cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=/x\nHidden=true\n", status::not_registered},
        {"[Desktop Entry]\nExec=/x\nX-GNOME-Autostart-enabled=false\n", status::not_registered},
        {"[Desktop Entry]\nExec=/x\nHidden=false\n", status::enabled},
        {"not a key file at all\n", status::not_found},
        {"[Other]\nExec=/x\n", status::not_found},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        TempDir dir;
        LoginItems items = items_in(dir);
        write_text(items.entry_path(), c.content);
        EXPECT_EQ(items.status(), c.status);
    }
}

TEST(LoginItems, AFolderInThePlaceOfTheEntry) {
    TempDir dir;
    LoginItems items = items_in(dir);
    // The folder is empty, so a removal that also accepts empty folders would succeed. Both
    // writing and removing have to report an error instead.
    std::filesystem::create_directories(items.entry_path());
    EXPECT_EQ(items.status(), status::not_found);
    EXPECT_FALSE(items.register_item().ok());
    const kiv::base::Status removed = items.unregister_item();
    ASSERT_FALSE(removed.ok());
    EXPECT_NE(removed.error().find("os error"), std::string::npos) << removed.error();
}

TEST(LoginItems, ExecLinesReadBackAsTheSameCommand) {
    // Each command strains a different layer: shell quoting, the percent sign, the key file's
    // escapes for newline, tab and carriage return, and text outside ASCII. The empty last
    // argument must survive as an argument of its own.
    const std::vector<std::vector<std::string>> commands = {
        {"/opt/kiv/kiv-app"},
        {"/home/me/My Apps/kiv app"},
        {"/tmp/a\"b$c`d\\e'f"},
        {"/tmp/100%/kiv", "--rate=50%"},
        {"/tmp/new\nline/tab\there/cr\rx"},
        {"/tmp/~home;&|<>*?#()"},
        {"/tmp/x", "--flag", "with space", ""},
        {"/tmp/caf\u00e9/kiv"},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command[0]);
        TempDir dir;
        LoginItems items = items_in(dir, command);
        ASSERT_TRUE(items.register_item().ok());
        EXPECT_EQ(command_of_entry(read_text(items.entry_path())), command);
    }

    EXPECT_EQ(*desktop_exec_value({"/home/me/My Apps/kiv"}), R"("/home/me/My Apps/kiv")");
    // One backslash becomes four: quoting doubles it, then the key file's string escaping doubles
    // both.
    EXPECT_EQ(*desktop_exec_value({"/a\\b"}), R"("/a\\\\b")");
    // A percent sign is doubled but needs no quotes by itself.
    EXPECT_EQ(*desktop_exec_value({"/100%"}), "/100%%");
}

TEST(LoginItems, PathsAnEntryCannotHold) {
    // The ban concerns the program path: "--rate=50%" is accepted above as an argument. The
    // message must show the offending character.
    auto eq = desktop_exec_value({"/opt/a=b/kiv"});
    ASSERT_FALSE(eq.ok());
    EXPECT_NE(eq.error().find("\"=\""), std::string::npos) << eq.error();

    // The byte 0xFF cannot occur in UTF-8, the encoding that key files require.
    auto bad = desktop_exec_value({std::string("/opt/\xff/kiv")});
    ASSERT_FALSE(bad.ok());

    TempDir dir;
    LoginItems items = items_in(dir, {"/opt/a=b/kiv"});
    // The failure has to come without leaving a file behind, since a partial entry would change
    // the status checked next.
    EXPECT_FALSE(items.register_item().ok());
    EXPECT_EQ(items.status(), status::not_registered) << "no half-written entry";
}
