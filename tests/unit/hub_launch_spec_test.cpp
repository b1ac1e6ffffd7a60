/*
 * Checks how hub settings and the app's environment become the two commands for the hub, run and
 * status, and what is reported when they cannot. Building works on values alone, through a lookup
 * function instead of the real environment; check_launch_spec is the step that looks at the disk.
 * The remaining tests cover the helpers around starting a process: locale names, the child's PATH,
 * the printed command line and the conversion to a process command.
 */
#include <functional>
#include <gtest/gtest.h>

#include "core/command_line.h"
#include "hub/command_spec.h"
#include "hub/launch_spec.h"
#include "support/temp_dir.h"

using namespace kiv;
using hub::build_hub_launch_spec;
using kiv::test::TempDir;
using kiv::test::write_text;
using Env = std::map<std::string, std::string>;

namespace {

// The map is moved into the returned function, which therefore stays valid after the caller's map
// is gone. A name that is not in the map gives std::nullopt, while one set to "" gives an empty
// string.
hub::EnvLookup lookup_in(Env env) {
    return [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) {
            return std::nullopt;
        }
        return it->second;
    };
}

// Starts from settings that build without a problem and then lets f change them. Because f runs
// last, a row can also remove the interpreter or the home folder.
core::HubSettings settings_with(const std::function<void(core::HubSettings&)>& f) {
    core::HubSettings s;
    s.python = "/k/.venv/bin/python";
    s.kiv_home = "/k";
    f(s);
    return s;
}

// The PATH expected when the settings give none. It does not depend on the app's own PATH: the row
// with "/somewhere" there still expects this value.
const std::string default_path = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

// One row of the build table. An env without a value means that building must fail with the given
// problem. In the rows a bare {} in that place is such a missing value, not an empty environment.
struct BuildCase {
    std::string name;
    core::HubSettings settings;
    Env app_env;
    std::optional<Env> env; // the hub's whole environment, or nothing for a problem
    std::string problem;
};

} // namespace

// Each row compares the complete environment, so a variable that slips through fails the test just
// like one that is lost.
TEST(LaunchSpec, BuildTable) {
    const std::string no_python =
        "the hub's Python is not set; pick the kiv checkout in kiv's settings window";
    const std::string no_home =
        "KIV_HOME is not set; pick the kiv checkout in kiv's settings window";
    const Env base_hub{{"PATH", default_path}, {"KIV_HOME", "/k"}, {"KIV_ROLE", "hub"}};
    // Expected environment as the base plus changes. Assigning by key replaces what is there:
    // plus({{"PATH", "/a:/b"}}) has three entries, with default_path gone.
    auto plus = [&](Env extra) {
        // A copy, so that one row's changes do not reach the next.
        Env e = base_hub;
        for (auto& [k, v] : extra) {
            e[k] = v;
        }
        return e;
    };
    const BuildCase cases[] = {
        {"missing python", settings_with([](auto& s) { s.python.reset(); }), {}, {}, no_python},
        // the empty interpreter is "not set", checked before anything else
        {"empty python, empty home",
         settings_with([](auto& s) {
             // Both values are empty, so the message shows which one is checked first.
             s.python = "";
             s.kiv_home = "";
         }),
         {},
         {},
         no_python},
        {"missing home", settings_with([](auto& s) { s.kiv_home.reset(); }), {}, {}, no_home},
        {"empty home", settings_with([](auto& s) { s.kiv_home = ""; }), {}, {}, no_home},
        {"bare settings", settings_with([](auto&) {}), {}, base_hub, ""},
        {"allow-listed variables copied, others and invalid UTF-8 left out",
         settings_with([](auto&) {}),
         {{"HOME", "/Users/me"},
          {"USER", "me"},
          {"LOGNAME", "me"},
          {"SHELL", "/bin/zsh"},
          {"LANG", "C"}, // copied although it names no UTF-8
          {"LC_ALL", "en_US.\xff"},
          {"LC_CTYPE", "UTF-8"},
          {"__CF_USER_TEXT_ENCODING", "0x1F5:0x0:0x0"},
          {"TERM", "xterm"},
          {"PATH", "/somewhere"},
          {"KIV_ROLE", "chat"}},
         plus({{"HOME", "/Users/me"},
               {"USER", "me"},
               {"LOGNAME", "me"},
               {"SHELL", "/bin/zsh"},
               {"LANG", "C"},
               {"LC_CTYPE", "UTF-8"},
               {"__CF_USER_TEXT_ENCODING", "0x1F5:0x0:0x0"}}),
         ""},
        {"data folder and port",
         settings_with([](auto& s) {
             s.data_dir = "/data";
             s.port = 8765;
         }),
         {},
         plus({{"KIV_DATA_DIR", "/data"}, {"KIV_HUB_PORT", "8765"}}),
         ""},
        {"port 0 is still a port, an empty data folder is none",
         settings_with([](auto& s) {
             // Presence decides for the port, so 0 is passed on as "0". For the data folder an
             // empty value counts as absent.
             s.data_dir = "";
             s.port = 0;
         }),
         {},
         plus({{"KIV_HUB_PORT", "0"}}),
         ""},
        {"settings PATH",
         settings_with([](auto& s) { s.path = "/a:/b"; }),
         {},
         plus({{"PATH", "/a:/b"}}),
         ""},
        {"empty settings PATH", settings_with([](auto& s) { s.path = ""; }), {}, base_hub, ""},
        {"settings env overrides everything",
         settings_with([](auto& s) {
             // The path and data folder set here would give PATH=/a and KIV_DATA_DIR=/data. The
             // env entries are applied after them, after the fixed KIV_ROLE and after the copied
             // HOME, so all four are replaced, and EXTRA is added.
             s.path = "/a";
             s.data_dir = "/data";
             s.env = {{"PATH", "/mine"},
                      {"KIV_ROLE", "other"},
                      {"KIV_DATA_DIR", "/x"},
                      {"HOME", "/h"},
                      {"EXTRA", "1"}};
         }),
         {{"HOME", "/Users/me"}},
         plus({{"PATH", "/mine"},
               {"KIV_ROLE", "other"},
               {"KIV_DATA_DIR", "/x"},
               {"HOME", "/h"},
               {"EXTRA", "1"}}),
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto spec = build_hub_launch_spec(c.settings, lookup_in(c.app_env));
        // Stops at the expected problem, since a failed build has no spec to look into.
        if (!c.env) {
            ASSERT_FALSE(spec.ok());
            EXPECT_EQ(spec.error(), c.problem);
            continue;
        }
        ASSERT_TRUE(spec.ok()) << spec.error();
        EXPECT_EQ(spec->run.env, *c.env);
        // The status command must see the same environment as the hub, otherwise it could report
        // on another data folder or port.
        EXPECT_EQ(spec->status.env, *c.env);
    }
}

// Both commands share the interpreter and the working folder, which is the kiv home, and differ in
// their arguments.
TEST(LaunchSpec, RunAndStatusCommands) {
    auto spec = build_hub_launch_spec(settings_with([](auto&) {}), lookup_in({}));
    ASSERT_TRUE(spec.ok());
    EXPECT_EQ(spec->run.program, "/k/.venv/bin/python");
    EXPECT_EQ(spec->run.cwd, "/k");
    EXPECT_EQ(spec->run.args, (std::vector<std::string>{"-m", "kiv_core", "hub", "run"}));
    EXPECT_EQ(spec->status.program, spec->run.program);
    EXPECT_EQ(spec->status.cwd, spec->run.cwd);
    EXPECT_EQ(spec->status.args,
              (std::vector<std::string>{"-m", "kiv_core", "hub", "status", "--json"}));
    EXPECT_EQ(core::command_line_text(spec->run), "/k/.venv/bin/python -m kiv_core hub run");
}

// Uses real files because the check depends on what is on the disk. An interpreter reached through
// a symbolic link passes. A folder in its place is reported as not existing, and a plain file in
// place of the home folder as not a directory.
TEST(LaunchSpec, Check) {
    TempDir dir;
    write_text(dir / "python3.11", "#!/bin/sh\n");
    std::filesystem::create_symlink(dir / "python3.11", dir / "python");
    std::filesystem::create_directories(dir / "checkout");
    std::filesystem::create_directories(dir / "a-folder");
    auto spec_for = [&](const std::filesystem::path& python, const std::filesystem::path& home) {
        core::HubSettings s;
        s.python = python;
        s.kiv_home = home;
        // Dereferenced without a test: both paths are non-empty, and building does not mind
        // whether they exist.
        return *build_hub_launch_spec(s, lookup_in({}));
    };
    const std::string p = (dir / "python").string();
    EXPECT_EQ(hub::check_launch_spec(spec_for(dir / "python", dir / "checkout")), std::nullopt);
    EXPECT_EQ(hub::check_launch_spec(spec_for(dir / "a-folder", dir / "checkout")),
              "the hub's Python does not exist: " + (dir / "a-folder").string());
    // the folder is not looked at while the interpreter is missing
    EXPECT_EQ(hub::check_launch_spec(spec_for(dir / "missing", dir / "missing-too")),
              "the hub's Python does not exist: " + (dir / "missing").string());
    EXPECT_EQ(hub::check_launch_spec(spec_for(dir / "python", dir / "nowhere")),
              "KIV_HOME is not a directory: " + (dir / "nowhere").string());
    EXPECT_EQ(hub::check_launch_spec(spec_for(dir / "python", dir / "python3.11")),
              "KIV_HOME is not a directory: " + (dir / "python3.11").string());
}

// Accepts "UTF-8" and "UTF8" in any letter case, also with a modifier behind, as in
// "de_DE.utf8@euro". "UTF_8" with an underscore does not count.
TEST(ProcessHelpers, Utf8Locale) {
    const std::pair<const char*, bool> cases[] = {
        {"en_US.UTF-8", true}, {"UTF8", true},   {"de_DE.utf8@euro", true},
        {"C.Utf-8", true},     {"C", false},     {"en_US.ISO8859-1", false},
        {"", false},           {"UTF_8", false},
    };
    for (const auto& [value, yes] : cases) {
        EXPECT_EQ(hub::is_utf8_locale(value), yes) << value;
    }
}

// The order is the program's own folder, then .local/bin in the home folder, then the given PATH,
// or the fixed list if that is missing or empty. In the first case the folder of uv is already
// .local/bin, so it appears once.
TEST(ProcessHelpers, ChildPath) {
    const std::string fixed = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    EXPECT_EQ(hub::child_path_value("/Users/me", std::nullopt,
                                    std::filesystem::path("/Users/me/.local/bin/uv")),
              "/Users/me/.local/bin:" + fixed);
    // The empty entry and the second "/usr/bin" are dropped and the rest keeps its order. An empty
    // entry would mean the current folder to a shell.
    EXPECT_EQ(
        hub::child_path_value("/Users/me", std::string("/usr/bin::/usr/bin:/bin"), std::nullopt),
        "/Users/me/.local/bin:/usr/bin:/bin");
    // A bare "uv" names no folder, so nothing is put in front.
    EXPECT_EQ(hub::child_path_value("/Users/me", std::string(""), std::filesystem::path("uv")),
              "/Users/me/.local/bin:" + fixed);
    EXPECT_EQ(hub::child_path_value("/h", std::string("/x"), std::filesystem::path("/opt/kiv/py")),
              "/opt/kiv:/h/.local/bin:/x");
    // a root path has no parent folder to add
    EXPECT_EQ(hub::child_path_value("/h", std::string("/x"), std::filesystem::path("/")),
              "/h/.local/bin:/x");
}

TEST(ProcessHelpers, CommandLineAndProcess) {
    core::CommandSpec spec;
    spec.program = "/usr/bin/env";
    EXPECT_EQ(core::command_line_text(spec), "/usr/bin/env");
    spec.args = {"a b", "--c"};
    spec.cwd = "/tmp";
    spec.env = {{"A", "1"}};
    // Arguments are joined with spaces and not quoted, so "a b" cannot be told from two arguments.
    // The text is for reading, not for running.
    EXPECT_EQ(core::command_line_text(spec), "/usr/bin/env a b --c");
    const auto o = hub::command_from_spec(spec);
    EXPECT_EQ(o.program, spec.program);
    EXPECT_EQ(o.args, spec.args);
    EXPECT_EQ(o.cwd, spec.cwd);
    EXPECT_EQ(o.env, spec.env);
    // Besides the copied fields, the process gets no input and stays in the caller's process
    // group.
    EXPECT_EQ(o.in.kind, platform::posix::Stdio::Kind::null);
    EXPECT_FALSE(o.new_process_group);
}
