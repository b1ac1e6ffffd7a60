// The wizard's installation search without children: launchers, folder
// lists, the default home and the candidates each source gives, in order.

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "unit/wizard_discovery_env.h"
#include "wizard/search.h"

namespace kiv::wizard_test {
namespace {

using wizard::InstallCandidate;
using wizard::InstallKind;

// A small machine of its own for one test: a home folder, environment variables and a search path.
// The search path starts as a folder that should not exist, so launchers on the real PATH play no
// part. The temporary folder comes first because home is built from it.
struct World {
    test::TempDir dir;
    fs::path home = dir / "home";
    MapEnv env;
    std::string path = "/nonexistent-bin";

    World() { fs::create_directories(home); }
    // Builds a new DiscoveryEnv from the present fields; tests change env or path and then call it
    // again.
    wizard::DiscoveryEnv view() const { return {home, env, path}; }
};

// The interpreter is the first word after "#!", and it must name an existing file. The mark has to
// be the very first bytes, so a byte-order mark or a blank before it gives nothing. An env line
// gives nothing either, because the real interpreter would depend on PATH.
TEST(WizardDiscoverySearch, LauncherFirstLineNamesTheInterpreter) {
    test::TempDir dir;
    const fs::path python = put_file(dir / "opt/x/bin/python3", "");
    const fs::path sh_python = put_file(dir / "tool/bin/python", "");
    put_file(dir / "tool/bin/kiv-real", "#!/bin/sh\nexec python\n");

    struct Case {
        const char* name;
        std::string first_bytes;
        std::optional<fs::path> interpreter;
    };
    const std::string p = python.string();
    // Long enough to push the line end past the part that is read: the cut word is the python path
    // with a run of x behind it, and no such file exists.
    const std::string long_tail(600, 'x');
    const Case cases[] = {
        {"plain", "#!" + p + "\nimport sys\n", python},
        {"blank and option", "#! " + p + " -E\n", python},
        {"crlf", "#!" + p + "\r\n", python},
        {"no line feed", "#!" + p, python},
        {"env", "#!/usr/bin/env python3\n", std::nullopt},
        {"bare env", "#!/env\n", std::nullopt},
        {"byte-order mark", "\xEF\xBB\xBF#!" + p + "\n", std::nullopt},
        {"blank before", " #!" + p + "\n", std::nullopt},
        {"only the mark", "#!\n", std::nullopt},
        {"only blanks", "#!   \t\n", std::nullopt},
        {"no mark", p + "\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"missing interpreter", "#!" + (dir / "nope").string() + "\n", std::nullopt},
        {"interpreter is a folder", "#!" + dir.path().string() + "\n", std::nullopt},
        // Only the first 512 bytes are read: the word is cut there.
        {"first line too long", "#!" + p + long_tail + "\n", std::nullopt},
        {"no-break space separates", "#!" + p + "\u00a0-E\n", python},
    };
    for (const Case& c : cases) {
        // The case name becomes a folder, so the launchers can all be called kiv without
        // overwriting each other.
        const fs::path launcher = put_file(dir / "bin" / c.name / "kiv", c.first_bytes);
        EXPECT_EQ(wizard::launcher_interpreter(launcher), c.interpreter) << c.name;
    }
    EXPECT_EQ(wizard::launcher_interpreter(dir / "bin/absent/kiv"), std::nullopt);
    fs::create_directories(dir / "bin/folder/kiv");
    EXPECT_EQ(wizard::launcher_interpreter(dir / "bin/folder/kiv"), std::nullopt);

    // A path of exactly 512 bytes after "#!" is read whole.
    const fs::path deep = dir / std::string(150, 'd') / std::string(150, 'e');
    // The 510 bytes of the path and the two of "#!" fill the 512 that are read; the extra one
    // taken off is the slash before the file name. With a temporary path of 20 bytes, deep has 20
    // + 151 + 151 = 322, so fill is 187 and 322 + 1 + 187 = 510. The temporary path must be
    // shorter than 207 bytes for a name to be left over.
    const std::size_t fill = 510 - deep.string().size() - 1;
    const fs::path exact = put_file(deep / std::string(fill, 'p'), "");
    ASSERT_EQ(exact.string().size(), 510u);
    EXPECT_EQ(wizard::launcher_interpreter(put_file(dir / "bin/exact/kiv", "#!" + exact.string())),
              exact);
}

// For a /bin/sh launcher the script is not interpreted: links are followed to the real file and
// the python in that folder is taken.
TEST(WizardDiscoverySearch, ShellLauncherUsesThePythonBesideItsRealPath) {
    test::TempDir dir;
    const fs::path python = put_file(dir / "tool/bin/python", "");
    const fs::path real =
        put_file(dir / "tool/bin/kiv", "#!/bin/sh\nexec \"$(dirname $0)/python\"\n");
    fs::create_directories(dir / "bin");
    // Only the link lives in this folder, so looking beside the link instead of its target would
    // find no python.
    fs::create_symlink(real, dir / "bin/kiv");
    EXPECT_EQ(wizard::launcher_interpreter(dir / "bin/kiv"), python);
    // Without a python beside the target there is none.
    const fs::path lonely = put_file(dir / "lonely/kiv", "#!/bin/sh\n");
    EXPECT_EQ(wizard::launcher_interpreter(lonely), std::nullopt);
}

// Doubled slashes, "." and a trailing slash do not make a path different, and the spelling seen
// first is the one kept. A ".." is not folded, since behind a symlink it can lead somewhere else:
// "/a/b/../b" stays beside "/a/b".
TEST(WizardDiscoverySearch, DedupKeepsFirstOccurrenceComparingComponents) {
    const std::vector<fs::path> in = {"/a/b", "/c",  "/a//b", "/a/./b/", "/a/b/../b",
                                      "/c/",  "rel", "rel/.", "/d"};
    const std::vector<fs::path> out = {"/a/b", "/c", "/a/b/../b", "rel", "/d"};
    EXPECT_EQ(wizard::dedup_paths(in), out);
    EXPECT_TRUE(wizard::dedup_paths({}).empty());
}

// KIV_HOME comes first, then the saved folder, then .kiv in the home folder; an empty saved folder
// counts as none.
TEST(WizardDiscoverySearch, DefaultHome) {
    World w;
    core::HubSettings hub;
    EXPECT_EQ(wizard::default_home(w.view(), hub), w.home / ".kiv");
    hub.kiv_home = fs::path("");
    EXPECT_EQ(wizard::default_home(w.view(), hub), w.home / ".kiv");
    // The saved folder is used exactly as stored, blanks included, unlike the variable below.
    hub.kiv_home = fs::path(" /saved/as/is ");
    EXPECT_EQ(wizard::default_home(w.view(), hub), fs::path(" /saved/as/is "));
    // A variable of blanks alone counts as unset, so the saved folder still decides.
    w.env.vars["KIV_HOME"] = "   ";
    EXPECT_EQ(wizard::default_home(w.view(), hub), fs::path(" /saved/as/is "));
    // The variable is trimmed before "~" is expanded; otherwise the leading blank would hide the
    // "~".
    w.env.vars["KIV_HOME"] = " ~/kiv ";
    EXPECT_EQ(wizard::default_home(w.view(), hub), w.home / "kiv");
}

// For tools/kiv-core/bin/python the receipt is looked for in tools/kiv-core, the folder above bin.
TEST(WizardDiscoverySearch, UvReceiptTwoLevelsAbove) {
    test::TempDir dir;
    const fs::path python = put_file(dir / "tools/kiv-core/bin/python", "");
    EXPECT_FALSE(wizard::is_uv_tool_python(python));
    put_file(dir / "tools/kiv-core/uv-receipt.toml", "");
    EXPECT_TRUE(wizard::is_uv_tool_python(python));
    // Paths too short to have a folder two levels up must answer no instead of failing.
    EXPECT_FALSE(wizard::is_uv_tool_python("python"));
    EXPECT_FALSE(wizard::is_uv_tool_python("/python"));
    fs::remove(dir / "tools/kiv-core/uv-receipt.toml");
    fs::create_directories(dir / "tools/kiv-core/uv-receipt.toml");
    EXPECT_FALSE(wizard::is_uv_tool_python(python)) << "a folder is no receipt";
}

// Sets up every source at once, each with an interpreter of its own, so that nothing is dropped as
// a repeat and the full order shows.
TEST(WizardDiscoverySearch, CandidatesComeInSourceOrder) {
    World w;
    const fs::path settings_python = put_file(w.dir / "saved/python", "");
    const fs::path env_checkout = w.dir / "env-checkout";
    const fs::path hub_checkout = w.dir / "hub-checkout";
    const fs::path chat_checkout = w.dir / "chat-checkout";
    for (const fs::path& c : {env_checkout, hub_checkout, chat_checkout}) {
        put_file(c / ".venv/bin/python", "");
    }
    const fs::path from_uv = w.dir / "uv-said";
    const fs::path uv_tool_dir = w.dir / "uv-tool-dir";
    const fs::path xdg_data = w.dir / "xdg-data";
    // The four tool folders in the order they are expected back: the one passed in as an argument,
    // UV_TOOL_DIR, the one under XDG_DATA_HOME and the default below the home folder.
    for (const fs::path& t :
         {from_uv, uv_tool_dir, xdg_data / "uv/tools", w.home / ".local/share/uv/tools"}) {
        put_file(t / "kiv-core/bin/python", "");
    }
    const fs::path cmd_python = put_file(w.dir / "cmd/python", "");
    const fs::path tool_bin = w.dir / "tool-bin";
    const fs::path path_bin = w.dir / "path-bin";
    // The two launchers name different interpreters; with a shared one the second would be a
    // repeat of the first.
    put_file(tool_bin / "kiv", "#!" + cmd_python.string() + "\n");
    const fs::path other_python = put_file(w.dir / "other/python", "");
    put_file(path_bin / "kiv", "#!" + other_python.string() + "\n");

    w.env.vars = {{"KIV_HOME", env_checkout.string()},
                  {"UV_TOOL_DIR", uv_tool_dir.string()},
                  {"XDG_DATA_HOME", xdg_data.string()},
                  {"UV_TOOL_BIN_DIR", tool_bin.string()}};
    w.path = path_bin.string();
    core::HubSettings hub;
    hub.python = settings_python;
    hub.kiv_home = hub_checkout;
    core::ChatSettings chat;
    chat.kiv_home = chat_checkout;
    const fs::path home_default = w.dir / "default-home";

    // The members are python, home, via and kind. The saved interpreter goes with the saved
    // folder, a checkout is its own home, and tools and launchers get the default home. For a
    // launcher, via is the launcher file and not its interpreter.
    const std::vector<InstallCandidate> want = {
        {settings_python, hub_checkout, settings_python, InstallKind::Settings},
        {env_checkout / ".venv/bin/python", env_checkout, env_checkout, InstallKind::Checkout},
        {hub_checkout / ".venv/bin/python", hub_checkout, hub_checkout, InstallKind::Checkout},
        {chat_checkout / ".venv/bin/python", chat_checkout, chat_checkout, InstallKind::Checkout},
        {from_uv / "kiv-core/bin/python", home_default, from_uv / "kiv-core", InstallKind::UvTool},
        {uv_tool_dir / "kiv-core/bin/python", home_default, uv_tool_dir / "kiv-core",
         InstallKind::UvTool},
        {xdg_data / "uv/tools/kiv-core/bin/python", home_default, xdg_data / "uv/tools/kiv-core",
         InstallKind::UvTool},
        {w.home / ".local/share/uv/tools/kiv-core/bin/python", home_default,
         w.home / ".local/share/uv/tools/kiv-core", InstallKind::UvTool},
        {cmd_python, home_default, tool_bin / "kiv", InstallKind::Command},
        {other_python, home_default, path_bin / "kiv", InstallKind::Command},
    };
    // KIV_HOME adds a checkout here but does not replace the default home, which the caller passes
    // in. The whole list is compared, so a change of order fails as well.
    EXPECT_EQ(wizard::install_candidates(w.view(), hub, chat, from_uv, home_default), want);
}

TEST(WizardDiscoverySearch, SettingsCandidateWithoutSavedFolderUsesTheDefaultHome) {
    World w;
    const fs::path python = put_file(w.dir / "saved/python", "");
    core::HubSettings hub;
    hub.python = python;
    // An empty saved folder counts as none: it gives neither the home of the settings candidate
    // nor a checkout of its own.
    hub.kiv_home = fs::path("");
    const auto got = wizard::install_candidates(w.view(), hub, {}, std::nullopt, "/default");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].home, fs::path("/default"));
    // A saved interpreter that is missing, or a folder, makes no candidate.
    hub.python = w.dir / "missing";
    EXPECT_TRUE(wizard::install_candidates(w.view(), hub, {}, std::nullopt, "/d").empty());
    hub.python = w.dir.path();
    EXPECT_TRUE(wizard::install_candidates(w.view(), hub, {}, std::nullopt, "/d").empty());
}

TEST(WizardDiscoverySearch, OneCheckoutNamedThreeWaysIsOneCandidate) {
    World w;
    const fs::path checkout = w.dir / "checkout";
    put_file(checkout / ".venv/bin/python", "");
    w.env.vars["KIV_HOME"] = checkout.string();
    core::HubSettings hub;
    // The three spellings differ as fs::path values by a "." or a trailing slash, yet they must
    // count as the same folder.
    hub.kiv_home = checkout / ".";
    core::ChatSettings chat;
    chat.kiv_home = fs::path(checkout.string() + "/");
    const auto got = wizard::install_candidates(w.view(), hub, chat, std::nullopt, "/d");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, InstallKind::Checkout);
    // Path equality does see the extra "." and the slash, so this shows that the spelling from
    // KIV_HOME, the first source, was kept.
    EXPECT_EQ(got[0].via, checkout);
}

// The same python is reached through the tool folder and through a launcher. Tool folders are
// searched before launchers, so the tool candidate stays and the launcher adds nothing.
TEST(WizardDiscoverySearch, ToolInterpreterAlsoBehindALauncherCountsAsTheTool) {
    World w;
    const fs::path tools = w.home / ".local/share/uv/tools";
    const fs::path python = put_file(tools / "kiv-core/bin/python", "");
    put_file(w.home / ".local/bin/kiv", "#!" + python.string() + "\n");
    const auto got = wizard::install_candidates(w.view(), {}, {}, std::nullopt, "/d");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, InstallKind::UvTool);
    EXPECT_EQ(got[0].via, tools / "kiv-core");
}

TEST(WizardDiscoverySearch, BinFoldersInOrderWithoutRepeats) {
    World w;
    const fs::path a = put_file(w.dir / "a/python", "");
    const fs::path b = put_file(w.dir / "b/python", "");
    const fs::path c = put_file(w.dir / "c/python", "");
    const fs::path xdg_bin = w.dir / "xdg-bin";
    const fs::path data = w.dir / "share/data";
    // The folder must exist although nothing is put in it: the system can only follow data/../bin
    // through a real data folder.
    fs::create_directories(data);
    put_file(xdg_bin / "kiv", "#!" + a.string());
    put_file(w.dir / "share/bin/kiv", "#!" + b.string());
    put_file(w.home / ".local/bin/kiv", "#!" + c.string());
    w.env.vars = {{"XDG_BIN_HOME", xdg_bin.string()}, {"XDG_DATA_HOME", data.string()}};
    // PATH repeats the XDG folder and starts with "~".
    w.path = "::" + xdg_bin.string() + ":~/.local/bin:";
    const auto got = wizard::install_candidates(w.view(), {}, {}, std::nullopt, "/d");
    // PATH splits into five entries here, three of them empty and two already searched, so the
    // count stays at three.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].via, xdg_bin / "kiv");
    // The ".." stays in the path as it was joined; a folded spelling would not compare equal.
    EXPECT_EQ(got[1].via, data / "../bin/kiv");
    EXPECT_EQ(got[1].python, b);
    EXPECT_EQ(got[2].via, w.home / ".local/bin/kiv");
}

// The plain words are also what the discovery reply prints as "kind", so changing one changes that
// reply; the log names are separate spellings of the same kinds.
TEST(WizardDiscoverySearch, KindWords) {
    EXPECT_EQ(wizard::install_kind_word(InstallKind::Settings), "settings");
    EXPECT_EQ(wizard::install_kind_word(InstallKind::Checkout), "checkout");
    EXPECT_EQ(wizard::install_kind_word(InstallKind::UvTool), "uv_tool");
    EXPECT_EQ(wizard::install_kind_word(InstallKind::Command), "command");
    EXPECT_EQ(wizard::install_kind_log_name(InstallKind::UvTool), "UvTool");
    EXPECT_EQ(wizard::install_kind_log_name(InstallKind::Command), "Command");
}

} // namespace
} // namespace kiv::wizard_test
