// What the wizard's discovery, status and terminal make of their inputs
// without running anything: the status judgement, the discovery reply, the
// terminal's checks and its child.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "unit/wizard_discovery_env.h"
#include "wizard/discovery.h"
#include "wizard/status.h"
#include "wizard/wizard_terminal.h"

namespace kiv::wizard_test {
namespace {

using nlohmann::json;
using wizard::SetupStatusError;

// Puts the exit code in the second byte of a wait status, so exited(2) holds 512. A run ended by a
// signal is written out by hand instead, with the bare signal number as its status.
hub::CapturedOutput exited(int code, std::string out, std::string err = "") {
    return {code << 8, std::move(out), std::move(err)};
}

// After a failed run only standard error counts. The message about the missing setup command gives
// its own code, too_old; otherwise the last non-blank line, trimmed, becomes the reason, and "no
// output" stands in when there is none. A proper status object on standard output does not rescue
// a run that exits with 1.
TEST(WizardDiscoveryStatus, FailedRunsAreJudgedByStandardError) {
    const std::string failed = "`kiv setup status --json` failed: ";
    struct Case {
        const char* name;
        hub::CapturedOutput run;
        SetupStatusError want;
    };
    const Case cases[] = {
        {"missing setup command",
         exited(2, "", "Usage: kiv\nError: No such command 'setup'.\n"),
         {"too_old", "This kiv-core has no `kiv setup` yet."}},
        {"last non-blank line, trimmed",
         exited(1, "{\"protocol\":1,\"features\":[]}", "first\n  the reason  \n\n\n"),
         {"failed", failed + "the reason"}},
        {"crlf lines", exited(1, "", "one\r\ntwo\r\n"), {"failed", failed + "two"}},
        {"nothing on standard error", exited(1, ""), {"failed", failed + "no output"}},
        {"only blank lines", exited(1, "", "\n  \n\t\n"), {"failed", failed + "no output"}},
        {"killed by a signal", {9, "", "bye\n"}, {"failed", failed + "bye"}},
        {"invalid bytes", exited(3, "", "bad \xff byte\n"), {"failed", failed + "bad \uFFFD byte"}},
    };
    for (const Case& c : cases) {
        const wizard::SetupStatus got = wizard::judge_setup_status(c.run);
        // Stops before std::get, which throws when the variant holds the other type.
        ASSERT_TRUE(std::holds_alternative<SetupStatusError>(got)) << c.name;
        EXPECT_EQ(std::get<SetupStatusError>(got), c.want) << c.name;
    }
}

// A status is exactly one JSON object with a protocol member and an array called features. Blanks
// around it are fine, but a second object, trailing text or a byte-order mark in front is not.
TEST(WizardDiscoveryStatus, SuccessfulRunsMustPrintAStatusObject) {
    const SetupStatusError not_status{
        "failed", "`kiv setup status --json` printed something that is not its status object."};
    // The parser would stop at the NUL and take what came before it.
    const std::string after_nul = std::string("{\"protocol\":1,\"features\":[]}") + '\0' + " junk";
    // The NUL in after_nul was added as a char, because a string literal would have ended there;
    // its junk must be noticed like any other trailing text.
    for (const std::string& out :
         {std::string(""), std::string("   \n"), std::string("not json"), std::string("[1,2]"),
          std::string("{\"protocol\":1}"), std::string("{\"features\":[]}"),
          std::string("{\"protocol\":1,\"features\":{}}"),
          std::string("{\"protocol\":1,\"features\":[]}{\"protocol\":1,\"features\":[]}"),
          std::string("\xEF\xBB\xBF{\"protocol\":1,\"features\":[]}"),
          std::string("{\"protocol\":1,\"features\":[]} x"), after_nul}) {
        const wizard::SetupStatus got = wizard::judge_setup_status(exited(0, out));
        ASSERT_TRUE(std::holds_alternative<SetupStatusError>(got)) << out;
        EXPECT_EQ(std::get<SetupStatusError>(got), not_status) << out;
    }
    // Standard error does not matter after a good exit; every member stays.
    const wizard::SetupStatus ok = wizard::judge_setup_status(
        exited(0, "\n {\"protocol\":null,\"features\":[],\"extra\":{\"a\":[1]}}\n",
               "No such command 'setup'"));
    // A null protocol passes, so the member has to be there but its value is not judged.
    ASSERT_TRUE(std::holds_alternative<json>(ok));
    EXPECT_EQ(std::get<json>(ok),
              json::parse(R"({"protocol":null,"features":[],"extra":{"a":[1]}})"));
}

TEST(WizardDiscoveryStatus, ErrorObject) {
    // The exact text is compared, so the key order and the absence of blanks are part of the
    // check.
    EXPECT_EQ(wizard::setup_status_error_json({"no_kiv", "kiv is not installed yet."}).dump(),
              R"({"code":"no_kiv","message":"kiv is not installed yet."})");
}

// The reply is compared as text because the order of its keys counts. A plain nlohmann::json
// object sorts its keys and would put default_home before kiv.
TEST(WizardDiscoveryReply, KeysInTheirOrder) {
    // With nothing found, the missing values are printed as null, the list as [] and the flags as
    // false; no key is left out.
    wizard::Discovery d;
    d.default_home = "/home/u/.kiv";
    EXPECT_EQ(*wizard::discovery_json(d),
              R"({"kiv":null,"uv":null,"rejected":[],"saved_hub":false,"saved_chat":false,)"
              R"("default_home":"/home/u/.kiv","install_version":null,"hub_ready":false})");

    // The members are given in the order in which the reply prints them: python, home, kind, via,
    // version and the uv_tool flag.
    d.kiv = wizard::FoundInstall{"/t/kiv-core/bin/python",
                                 "/home/u/.kiv",
                                 wizard::InstallKind::UvTool,
                                 "/t/kiv-core",
                                 "kiv-core 1.0",
                                 true};
    d.uv = fs::path("/home/u/.local/bin/uv");
    // The second entry has no problem text; it is still printed, as an empty string.
    d.rejected = {{"/saved/python", wizard::InstallKind::Settings, "boom"},
                  {"/c/.venv/bin/python", wizard::InstallKind::Checkout, ""}};
    d.saved_hub = true;
    d.saved_chat = true;
    d.install_version = "1.2.3";
    d.hub_ready = true;
    EXPECT_EQ(*wizard::discovery_json(d),
              R"({"kiv":{"python":"/t/kiv-core/bin/python","home":"/home/u/.kiv","kind":"uv_tool",)"
              R"("via":"/t/kiv-core","version":"kiv-core 1.0","uv_tool":true},)"
              R"("uv":"/home/u/.local/bin/uv","rejected":[{"python":"/saved/python",)"
              R"("kind":"settings","problem":"boom"},{"python":"/c/.venv/bin/python",)"
              R"("kind":"checkout","problem":""}],"saved_hub":true,"saved_chat":true,)"
              R"("default_home":"/home/u/.kiv","install_version":"1.2.3","hub_ready":true})");
}

// JSON text has to be UTF-8, and the byte 0xff never occurs in it. A path is not repaired with a
// replacement character, as error text is, because the changed path would name another file; the
// whole reply fails instead.
TEST(WizardDiscoveryReply, PathThatIsNotUtf8FailsTheReply) {
    wizard::Discovery d;
    d.default_home = "/home/\xff";
    const auto reply = wizard::discovery_json(d);
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().find("UTF-8"), std::string::npos) << reply.error();
}

// The checks run in a fixed order: something to run, the form of the first item, the number of
// items, then each later item. The first item must look like a command word, so capitals, a
// leading digit or dash and 33 letters are refused. Later items may hold 1 to 1024 bytes without a
// line feed, carriage return or NUL.
TEST(WizardDiscoveryTerminal, CommandChecks) {
    using Items = std::vector<std::string>;
    // One item above the limit, while the sixteen below are just within it.
    Items seventeen(17, "a");
    Items sixteen(16, "a");
    struct Case {
        Items items;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {{}, "No command to run."},
        {{"telegram", "login"}, std::nullopt},
        {{"a"}, std::nullopt},
        {{"Telegram"}, "\"Telegram\" is not a kiv command."},
        {{"1st"}, "\"1st\" is not a kiv command."},
        {{"-x"}, "\"-x\" is not a kiv command."},
        {{std::string(33, 'a')}, "\"" + std::string(33, 'a') + "\" is not a kiv command."},
        {seventeen, "That command is too long."},
        {sixteen, std::nullopt},
        // The first item's rule comes before the length.
        {Items(17, "X"), "\"X\" is not a kiv command."},
        {{"a", std::string(1024, 'x')}, std::nullopt},
        {{"a", std::string(1025, 'x')},
         "\"" + std::string(1025, 'x') + "\" cannot be part of a kiv command."},
        {{"a", ""}, "\"\" cannot be part of a kiv command."},
        {{"a", "tab\there"}, std::nullopt},
        {{"a", "line\nfeed"}, "\"line\\nfeed\" cannot be part of a kiv command."},
        {{"a", "carriage\rreturn"}, "\"carriage\\rreturn\" cannot be part of a kiv command."},
        {{"a", std::string("nul\0", 4)}, "\"nul\\0\" cannot be part of a kiv command."},
        {{"a", "ok", "bad\n", "worse\r"}, "\"bad\\n\" cannot be part of a kiv command."},
    };
    // A case without an error text is one that must be accepted.
    for (const Case& c : cases) {
        const base::Status got = wizard::check_wizard_command(c.items);
        if (c.error) {
            ASSERT_FALSE(got) << *c.error;
            EXPECT_EQ(got.error(), *c.error);
        } else {
            EXPECT_TRUE(got) << (got ? "" : got.error());
        }
    }
    EXPECT_EQ(wizard::wizard_command_text({"telegram", "login", "--fresh"}),
              "kiv telegram login --fresh");
}

// The child gets an environment built for it, not a copy of the given one. KIV_HOME follows the
// install instead of the variable, LANG is fixed, and a locale is passed on only if it is a UTF-8
// one, so LC_ALL=C is dropped while LC_CTYPE stays.
TEST(WizardDiscoveryTerminal, ChildCommandAndEnvironment) {
    test::TempDir dir;
    const fs::path install_home = dir / "checkout";
    fs::create_directories(install_home);
    wizard::WizardContext context;
    context.home = dir / "home";
    context.env_names = {"UV_CACHE_DIR", "XDG_CONFIG_HOME"};
    context.hub.path = "/custom/bin:/usr/bin";
    context.hub.data_dir = dir / "data";
    context.uv = dir / "uvbin/uv";
    const MapEnv env({{"HOME", "/h"},
                      {"USER", "u"},
                      {"SHELL", "/bin/zsh"},
                      {"LANG", "de_DE.ISO-8859-1"},
                      {"LC_ALL", "C"},
                      {"LC_CTYPE", "en_US.utf8"},
                      {"UV_CACHE_DIR", "/cache"},
                      {"XDG_CONFIG_HOME", "/cfg"},
                      {"KIV_HOME", "/elsewhere"},
                      {"NO_COLOR", "1"}});
    wizard::FoundInstall install{dir / "py/python", install_home, wizard::InstallKind::Checkout,
                                 install_home,      "kiv-core 1", false};

    core::CommandSpec spec =
        wizard::wizard_terminal_command(context, env, install, "tr", {"telegram", "login"});
    EXPECT_EQ(spec.program, install.python);
    EXPECT_EQ(spec.args,
              (std::vector<std::string>{"-m", "kiv_core", "--lang", "tr", "telegram", "login"}));
    EXPECT_EQ(spec.cwd, install_home);
    // The full map is compared, so a variable too many fails as well. UV_CACHE_DIR and
    // XDG_CONFIG_HOME are listed in env_names and yet do not reach the terminal, and NO_COLOR is
    // left out of a terminal that announces colours. PATH starts with the folder of uv, then
    // .local/bin, then the hub's own path.
    const std::map<std::string, std::string> want = {
        {"HOME", "/h"},
        {"USER", "u"},
        {"SHELL", "/bin/zsh"},
        {"LC_CTYPE", "en_US.utf8"},
        {"KIV_HOME", install_home.string()},
        {"TERM", "xterm-256color"},
        {"COLORTERM", "truecolor"},
        {"LANG", "en_US.UTF-8"},
        {"KIV_DATA_DIR", (dir / "data").string()},
        {"PATH", (dir / "uvbin").string() + ":" + (dir / "home/.local/bin").string() +
                     ":/custom/bin:/usr/bin"},
    };
    EXPECT_EQ(spec.env, want);

    // A home that is gone: the user's home folder, KIV_HOME unchanged; no
    // data folder, no KIV_DATA_DIR.
    fs::remove(install_home);
    context.hub.data_dir = fs::path("");
    spec = wizard::wizard_terminal_command(context, env, install, "en", {"a"});
    EXPECT_EQ(spec.cwd, context.home);
    EXPECT_EQ(spec.env.at("KIV_HOME"), install_home.string());
    EXPECT_EQ(spec.env.count("KIV_DATA_DIR"), 0u);
    // The language is the fourth argument, after "-m", "kiv_core" and "--lang".
    EXPECT_EQ(spec.args[3], "en");
}

// Each call gets one check further than the call before it, so the error text tells which check
// comes first.
TEST(WizardDiscoveryTerminal, PlanChecksInOrder) {
    const MapEnv env;
    const wizard::FoundInstall install{"/p", "/h", wizard::InstallKind::Settings, "/p", "v", false};
    // Counts how often the context is asked for, to show that the cheaper checks are done before
    // it.
    int contexts = 0;
    // This always fails, so no plan here gets as far as a finished command.
    auto no_home = [&]() -> base::Result<wizard::WizardContext> {
        ++contexts;
        return base::fail("unknown path");
    };
    // Turns the result into one string, "ok" or the error, so that each step fits on a line.
    auto plan = [&](const std::string& label, std::optional<wizard::FoundInstall> found,
                    std::vector<std::string> items) {
        auto got = wizard::plan_wizard_terminal(label, found, items, "en", no_home, env);
        return got ? std::string("ok") : got.error();
    };
    EXPECT_EQ(plan("chat-1", std::nullopt, {}), "Only the setup wizard has a terminal.");
    EXPECT_EQ(plan("wizard", std::nullopt, {}), "kiv is not installed yet.");
    EXPECT_EQ(plan("wizard", install, {}), "No command to run.");
    // Three refusals so far and the context has not been built once.
    EXPECT_EQ(contexts, 0);
    EXPECT_EQ(plan("wizard", install, {"doctor"}), "unknown path");
    EXPECT_EQ(contexts, 1);
    EXPECT_EQ(wizard::wizard_terminal_started_line("kiv a b"),
              "setup wizard: terminal runs `kiv a b`");
    EXPECT_EQ(wizard::wizard_terminal_ended_line("kiv a", false),
              "setup wizard: terminal `kiv a` ended (success: false)");
}

} // namespace
} // namespace kiv::wizard_test
