/*
 * Checks how the wizard reads its surroundings: tilde expansion, the split search path, variables
 * that hold paths, the uv program, the home folder and what is handed to child processes. The
 * discovery cases build a DiscoveryEnv from a home folder, a MapEnv and a path string, which keeps
 * the machine's own variables out of the result. The home folder and process environment cases
 * change the real environment of the test process and undo that in their last lines.
 */
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"
#include "unit/wizard_run_env.h"
#include "wizard/context.h"

namespace kiv::wizard_test {
namespace {

namespace fs = std::filesystem;
using wizard::DiscoveryEnv;

// Creates the parent folders first, since an ofstream does not, and sets the mode last so that the
// umask has no say in it. A second call on the same path replaces the permissions, which the uv
// test uses to make a file executable.
void make_file(const fs::path& path, fs::perms perms) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, perms);
}

TEST(WizardContext, TildeExpansion) {
    const fs::path home = "/home/u";
    struct Case {
        const char* text;
        fs::path want;
    } cases[] = {
        {"~", "/home/u"},   {"~/", "/home/u/"},       {"~/tools", "/home/u/tools"},
        {"~//abs", "/abs"}, {"~other/x", "~other/x"}, {"/opt/~/x", "/opt/~/x"},
        {"rel", "rel"},
    };
    // In "~//abs" the text after "~/" is itself absolute, and joining an absolute path to the home
    // folder replaces it, hence "/abs". The slash after "/home/u/" matters: fs::path compares it
    // as different from "/home/u".
    for (const Case& c : cases) {
        EXPECT_EQ(wizard::expand_tilde(home, c.text), c.want) << c.text;
    }
}

TEST(WizardContext, PathDirsSkipEmptyPiecesAndExpand) {
    MapEnv env;
    // Splitting at the colons gives six pieces, four of them empty; only "/usr/bin" and "~/bin"
    // are left.
    DiscoveryEnv view{"/home/u", env, "::/usr/bin::~/bin:"};
    EXPECT_EQ(wizard::path_dirs(view), (std::vector<fs::path>{"/usr/bin", "/home/u/bin"}));
    // Blanks belong to the folder name here, so " /a" and "/a" are two entries. Variables read
    // through env_path are trimmed instead.
    view.path = " /a:/a";
    EXPECT_EQ(wizard::path_dirs(view), (std::vector<fs::path>{" /a", "/a"}));
}

TEST(WizardContext, EnvPathTrimsAndTreatsBlankAsUnset) {
    MapEnv env({{"UV_INSTALL_DIR", "  ~/tools  "},
                {"BLANK", "   "},
                {"XDG_BIN_HOME", "~"},
                {"BAD", std::string("/x\xff")}});
    DiscoveryEnv view{"/home/u", env, ""};
    // Trimming has to come before the tilde expansion, because with blanks in front the text would
    // not start with "~".
    EXPECT_EQ(wizard::env_path(view, "UV_INSTALL_DIR"), fs::path("/home/u/tools"));
    EXPECT_EQ(wizard::env_path(view, "XDG_BIN_HOME"), fs::path("/home/u"));
    EXPECT_FALSE(wizard::env_path(view, "BLANK"));
    EXPECT_FALSE(wizard::env_path(view, "MISSING"));
    EXPECT_FALSE(wizard::env_path(view, "BAD"));
}

TEST(WizardContext, FindUvTakesTheFirstExecutableRegularFile) {
    test::TempDir dir;
    const fs::path home = dir / "home";
    // Candidates in order: UV_INSTALL_DIR, XDG_BIN_HOME, ~/.local/bin,
    // ~/.cargo/bin, the PATH folders.
    fs::create_directories(dir / "install" / "uv"); // a folder named uv
    make_file(dir / "xdg" / "uv", fs::perms::owner_read | fs::perms::owner_write); // no x bit
    make_file(dir / "path1" / "uv", fs::perms::owner_all);
    make_file(dir / "target", fs::perms::owner_all);
    fs::create_directories(home / ".cargo" / "bin");
    // A link to an executable regular file counts as one, so the check follows the link.
    fs::create_symlink(dir / "target", home / ".cargo" / "bin" / "uv");

    MapEnv env(
        {{"UV_INSTALL_DIR", (dir / "install").string()}, {"XDG_BIN_HOME", (dir / "xdg").string()}});
    DiscoveryEnv view{home, env, (dir / "path1").string()};
    // The link in ~/.cargo/bin comes before the PATH folder and is returned
    // as the link's own path.
    EXPECT_EQ(wizard::find_uv(view), home / ".cargo" / "bin" / "uv");

    // Removes the link and not its target, so the search moves on to the PATH folder.
    fs::remove(home / ".cargo" / "bin" / "uv");
    EXPECT_EQ(wizard::find_uv(view), dir / "path1" / "uv");

    // Only the group's execute bit counts too.
    make_file(dir / "xdg" / "uv", fs::perms::owner_read | fs::perms::group_exec);
    // The xdg folder comes before PATH, so its file wins as soon as it has an execute bit, even
    // one the owner cannot use.
    EXPECT_EQ(wizard::find_uv(view), dir / "xdg" / "uv");
}

TEST(WizardContext, FindUvWithNothingFound) {
    test::TempDir dir;
    MapEnv env;
    DiscoveryEnv view{dir / "home", env, (dir / "empty").string()};
    // These folders are searched whatever the variables and path say, so a uv installed there
    // would be found.
    if (fs::exists("/opt/homebrew/bin/uv") || fs::exists("/usr/local/bin/uv")) {
        GTEST_SKIP() << "this machine has uv in a fixed folder";
    }
    EXPECT_FALSE(wizard::find_uv(view));
}

TEST(WizardContext, HomeFolderFallsBackToTheUserDatabase) {
    const char* saved = std::getenv("HOME");
    // Copied now because setenv may invalidate the text getenv points to; afterwards the pointer
    // is only tested for null.
    const std::string before = saved ? saved : "";
    ::setenv("HOME", "", 1);
    // An empty HOME counts as unset and must not come back as an empty path.
    auto home = wizard::home_folder();
    ASSERT_TRUE(home) << home.error();
    EXPECT_FALSE(home->empty());
    ::setenv("HOME", "/some/where", 1);
    EXPECT_EQ(*wizard::home_folder(), fs::path("/some/where"));
    if (saved) {
        ::setenv("HOME", before.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
}

TEST(WizardContext, EnvNamesKeepUtf8NamesAndValuesAreReadLater) {
    // Static because putenv keeps this very array in the environment instead of copying it.
    static char bad_name[] = "KIV_T\xff=1";
    ::putenv(bad_name);
    ::setenv("KIV_TEST_BAD_VALUE", "\xfe", 1);
    const auto names = wizard::process_env_names();
    // The name is valid UTF-8 and so is listed; its bad value only shows when var() reads it.
    EXPECT_EQ(std::count(names.begin(), names.end(), "KIV_TEST_BAD_VALUE"), 1);
    for (const std::string& name : names) {
        EXPECT_NE(name, "KIV_T\xff");
    }
    EXPECT_FALSE(wizard::ProcessEnv().var("KIV_TEST_BAD_VALUE"));
    ::setenv("KIV_TEST_GOOD", "yes", 1);
    EXPECT_EQ(wizard::ProcessEnv().var("KIV_TEST_GOOD"), "yes");
    ::unsetenv("KIV_TEST_BAD_VALUE");
    ::unsetenv("KIV_TEST_GOOD");
    ::unsetenv("KIV_T\xff");
}

TEST(WizardContext, SearchPathAndChildParams) {
    wizard::WizardContext context;
    context.home = "/home/u";
    context.hub.path = "";
    context.hub.data_dir = fs::path("/data");
    MapEnv env;
    // An empty hub path selects the fixed folder list, while the child parameters below keep the
    // empty string as it is.
    EXPECT_EQ(wizard::search_path(context),
              "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    EXPECT_EQ(wizard::search_path(context).size(), 62u);
    const auto params = wizard::child_env_params(context, env);
    EXPECT_EQ(params.path, std::optional<std::string>(""));
    EXPECT_EQ(params.data_dir, std::optional<fs::path>("/data"));
    context.hub.path = "/x:/y";
    EXPECT_EQ(wizard::discovery_env(context, env).path, "/x:/y");
}

} // namespace
} // namespace kiv::wizard_test
