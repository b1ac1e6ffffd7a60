/*
 * Checks what the wizard's children would be started with: environment, arguments, working folder
 * and time limits. No child runs; the builders only return values to compare. Params holds the
 * inputs, and its view() is handed to each builder. The environment is tested alone first and then
 * inside the finished specs, where only the core module is told about the assistant's folder.
 */
#include <filesystem>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "unit/wizard_run_env.h"
#include "wizard/child_spec.h"

namespace kiv::wizard_test {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

// The optional inputs start unset, so a test fills in just those it is about.
struct Params {
    MapEnv env;
    std::optional<fs::path> data_dir;
    std::optional<std::string> path;
    std::optional<fs::path> uv;
    // The home folder is fixed at /home/u, which is why that path turns up in the expected values.
    wizard::ChildEnvParams view() const {
        return wizard::ChildEnvParams{"/home/u", env, env.names, data_dir, path, uv};
    }
};

// The PATH expected when no search path is given or it is empty: .local/bin of the home folder,
// then common system folders.
constexpr const char* fixed_path = "/home/u/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:"
                                   "/bin:/usr/sbin:/sbin";

// These four are there whatever the app's own environment holds; each table row adds to them.
Env fixed_entries() {
    return {{"LANG", "en_US.UTF-8"},
            {"PATH", fixed_path},
            {"NO_COLOR", "1"},
            {"PYTHONUNBUFFERED", "1"}};
}

// Works on its own copy of base, and an entry of more replaces one with the same name.
Env with(Env base, const Env& more) {
    for (const auto& [k, v] : more) {
        base[k] = v;
    }
    return base;
}

TEST(WizardChildEnv, Table) {
    // Whole maps are compared, so a name that should have been held back, such as SECRET, fails
    // the case. The prefixes include the underscore: "UV_" alone is copied, "UV" and "UVX_FOO" are
    // not. A value that is not UTF-8 is dropped with its name.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> app_env;
        Env want;
    } cases[] = {
        {"copied basics, LANG never copied",
         {{"HOME", "/home/u"},
          {"USER", "u"},
          {"LOGNAME", "u"},
          {"TMPDIR", "/tmp/u"},
          {"SHELL", "/bin/zsh"},
          {"__CF_USER_TEXT_ENCODING", "0x0"},
          {"LANG", "de_DE.ISO-8859-1"},
          {"SECRET", "x"}},
         with(fixed_entries(), {{"HOME", "/home/u"},
                                {"USER", "u"},
                                {"LOGNAME", "u"},
                                {"TMPDIR", "/tmp/u"},
                                {"SHELL", "/bin/zsh"},
                                {"__CF_USER_TEXT_ENCODING", "0x0"}})},
        {"locales only when UTF-8",
         {{"LANG", "de_DE.ISO-8859-1"},
          {"LC_ALL", "C"},
          {"LC_CTYPE", "UTF-8"},
          {"UV_CACHE_DIR", "/c"}},
         with(fixed_entries(), {{"LC_CTYPE", "UTF-8"}, {"UV_CACHE_DIR", "/c"}})},
        {"locale spelled utf8 or upper case is kept as it is",
         {{"LC_ALL", "en_US.utf8"}, {"LC_CTYPE", "EN_US.UTF-8"}},
         with(fixed_entries(), {{"LC_ALL", "en_US.utf8"}, {"LC_CTYPE", "EN_US.UTF-8"}})},
        {"UV_ and XDG_ prefixes",
         {{"XDG", "no"},
          {"XDG_CONFIG_HOME", "/cfg"},
          {"UVX_FOO", "no"},
          {"UV_", "bare"},
          {"UV", "no"},
          {"XDG_BAD", std::string("\xff")}},
         with(fixed_entries(), {{"XDG_CONFIG_HOME", "/cfg"}, {"UV_", "bare"}})},
        {"no HOME gives no HOME", {{"USER", "u"}}, with(fixed_entries(), {{"USER", "u"}})},
    };
    for (const Case& c : cases) {
        Params p;
        p.env = MapEnv(c.app_env);
        EXPECT_EQ(wizard::clean_child_env(p.view(), std::nullopt), c.want) << c.name;
    }
}

TEST(WizardChildEnv, PathPutsUvFolderAndLocalBinFirst) {
    Params p;
    p.uv = fs::path("/opt/uv/bin/uv");
    // The uv folder and .local/bin go in front, then this list without its empty entry and
    // repeats: .local/bin is already there, and the second /x adds nothing.
    p.path = "/usr/bin::/home/u/.local/bin:/x:/x";
    EXPECT_EQ(wizard::clean_child_env(p.view(), std::nullopt).at("PATH"),
              "/opt/uv/bin:/home/u/.local/bin:/usr/bin:/x");
    // An empty search path counts as none. The uv folder has to go too, or it would still stand in
    // front of the fixed list.
    p.path = "";
    p.uv.reset();
    EXPECT_EQ(wizard::clean_child_env(p.view(), std::nullopt).at("PATH"), fixed_path);
}

TEST(WizardChildEnv, AssistantFolderAndDataFolder) {
    Params p;
    p.data_dir = fs::path("/data");
    Env env = wizard::clean_child_env(p.view(), fs::path("/kiv"));
    EXPECT_EQ(env.at("KIV_HOME"), "/kiv");
    EXPECT_EQ(env.at("KIV_DATA_DIR"), "/data");
    // Without a folder neither is set, whatever data_dir holds.
    env = wizard::clean_child_env(p.view(), std::nullopt);
    EXPECT_FALSE(env.contains("KIV_HOME"));
    EXPECT_FALSE(env.contains("KIV_DATA_DIR"));
    // An empty data_dir gives no KIV_DATA_DIR.
    p.data_dir = fs::path("");
    // The invalid byte of the folder name reaches the child as U+FFFD, which is EF BF BD in UTF-8.
    env = wizard::clean_child_env(p.view(), fs::path("/kiv\xff"));
    EXPECT_FALSE(env.contains("KIV_DATA_DIR"));
    EXPECT_EQ(env.at("KIV_HOME"), "/kiv\xEF\xBF\xBD");
}

TEST(WizardChildSpec, CoreModuleSpec) {
    test::TempDir dir;
    Params p;
    p.data_dir = fs::path("/data");
    const wizard::InstallPaths install{dir / "py", dir.path()};
    // The false picks English, the missing input leaves the child without any, and the 30 becomes
    // its limit in seconds.
    auto spec = wizard::core_module_spec(p.view(), install, false, {"setup", "status", "--json"},
                                         std::nullopt, 30);
    EXPECT_EQ(spec.program, dir / "py");
    EXPECT_EQ(spec.args, (std::vector<std::string>{"-m", "kiv_core", "--lang", "en", "setup",
                                                   "status", "--json"}));
    EXPECT_EQ(spec.cwd, dir.path());
    EXPECT_EQ(spec.limit, std::chrono::seconds(30));
    EXPECT_EQ(spec.grace, std::chrono::seconds(3));
    EXPECT_FALSE(spec.input);
    EXPECT_EQ(spec.env.at("KIV_HOME"), dir.path().string());
    EXPECT_EQ(spec.env.at("KIV_DATA_DIR"), "/data");

    // Turkish, with input, and a folder that is gone: the home folder is
    // the working folder, KIV_HOME still names the folder.
    const wizard::InstallPaths gone{dir / "py", dir / "deleted"};
    // An empty string is still input, which is not the same as no input at all.
    spec = wizard::core_module_spec(p.view(), gone, true, {"x"}, std::string(), 5);
    EXPECT_EQ(spec.args[3], "tr");
    EXPECT_EQ(spec.cwd, fs::path("/home/u"));
    EXPECT_EQ(spec.env.at("KIV_HOME"), (dir / "deleted").string());
    EXPECT_EQ(spec.input, std::optional<std::string>(""));

    // A link to a folder counts as a folder; a file does not.
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    // The link is followed only to see that it leads to a folder; the working folder keeps the
    // link's own path.
    spec = wizard::core_module_spec(p.view(), {dir / "py", dir / "link"}, false, {}, {}, 5);
    EXPECT_EQ(spec.cwd, dir / "link");
    test::write_text(dir / "file", "x");
    spec = wizard::core_module_spec(p.view(), {dir / "py", dir / "file"}, false, {}, {}, 5);
    EXPECT_EQ(spec.cwd, fs::path("/home/u"));
}

// The data folder is set on purpose: without an assistant folder it must not reach these children.
// An installer script gets 600 seconds, any other program 1800.
TEST(WizardChildSpec, ProgramAndShellSpecsNeverNameTheAssistant) {
    Params p;
    p.data_dir = fs::path("/data");
    auto program = wizard::program_spec(p.view(), "/bin/uv", {"tool", "dir"});
    EXPECT_EQ(program.program, fs::path("/bin/uv"));
    EXPECT_EQ(program.cwd, fs::path("/home/u"));
    EXPECT_EQ(program.limit, std::chrono::seconds(1800));
    EXPECT_EQ(program.grace, std::chrono::seconds(3));
    EXPECT_FALSE(program.env.contains("KIV_HOME"));
    EXPECT_FALSE(program.env.contains("KIV_DATA_DIR"));

    auto shell = wizard::shell_spec(p.view(), "/tmp/kiv-app-uv-1/uv-installer.sh");
    EXPECT_EQ(shell.program, fs::path("/bin/sh"));
    // The script is an argument of /bin/sh, so the file needs no execute permission.
    EXPECT_EQ(shell.args, std::vector<std::string>{"/tmp/kiv-app-uv-1/uv-installer.sh"});
    EXPECT_EQ(shell.limit, std::chrono::seconds(600));
    EXPECT_FALSE(shell.env.contains("KIV_HOME"));

    // The captured form takes over the program, arguments, working folder and environment
    // unchanged, so both ways of running see the same world.
    const core::CommandSpec captured = wizard::captured_spec(program);
    EXPECT_EQ(captured.program, program.program);
    EXPECT_EQ(captured.args, program.args);
    EXPECT_EQ(captured.cwd, program.cwd);
    EXPECT_EQ(captured.env, program.env);
}

} // namespace
} // namespace kiv::wizard_test
