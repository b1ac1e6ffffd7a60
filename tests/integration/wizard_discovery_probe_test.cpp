// The installation search with real probes: candidates that fail, hang or
// answer, in source order, the first answer winning, and uv asked for its
// tool folder.

#include <gtest/gtest.h>

#include "integration/wizard_discovery_installs.h"
#include "unit/wizard_discovery_env.h"
#include "wizard/search.h"

namespace kiv::wizard_test {
namespace {

using namespace std::chrono_literals;
using wizard::InstallKind;

// Runs find_install against shell-script interpreters in a temporary folder and compares its
// verdict with the log those scripts write. A test first puts interpreters, a uv or a chat.json in
// place and fills in context, then calls search(), then reads the SearchResult next to what
// installs recorded. The result tells which candidate won and why earlier ones were rejected; the
// log proves which scripts really started, in what order and with which folder and variables. The
// search can also change context, so its uv is checked as well.
class Search : public ::testing::Test {
protected:
    Search() {
        fs::create_directories(home);
        context.home = home;
        // Only the test's own bin folder is searched along PATH.
        context.hub.path = (installs.root() / "path-bin").string();
    }

    wizard::SearchResult search(wizard::SearchLimits limits = {}) {
        return wizard::find_install(context, env, chat_json, limits);
    }

    // The tool folder the search uses when no uv gives a usable answer; an interpreter put here is
    // found even with no uv at all.
    fs::path tools() const { return home / ".local/share/uv/tools"; }

    // Must stay ahead of home and chat_json: members are initialised in the order they are
    // declared, and both paths are built from installs.root().
    Installs installs;
    fs::path home = installs.root() / "home";
    fs::path chat_json = installs.root() / "data/chat.json";
    MapEnv env;
    wizard::WizardContext context;
};

TEST_F(Search, NothingInstalled) {
    context.uv = installs.root() / "remembered/uv"; // an earlier discovery's uv is not used
    const wizard::SearchResult r = search();
    EXPECT_FALSE(r.found);
    EXPECT_TRUE(r.rejected.empty());
    EXPECT_FALSE(r.uv);
    // The remembered uv is cleared in the context too, not just left out of the result.
    EXPECT_FALSE(context.uv);
    EXPECT_EQ(r.default_home, home / ".kiv");
    EXPECT_TRUE(installs.ran().empty());
}

TEST_F(Search, FirstAnswerWinsAndLaterCandidatesNeverRun) {
    const fs::path saved = installs.python(installs.root() / "saved/bin/python", Probe::fails);
    const fs::path checkout = installs.root() / "checkout";
    const fs::path venv = installs.python(checkout / ".venv/bin/python", Probe::answers);
    const fs::path tool = installs.python(tools() / "kiv-core/bin/python", Probe::answers);
    context.hub.python = saved;
    context.hub.kiv_home = checkout;

    const wizard::SearchResult r = search();
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.found->python, venv);
    EXPECT_EQ(r.found->kind, InstallKind::Checkout);
    EXPECT_EQ(r.found->home, checkout);
    EXPECT_EQ(r.found->via, checkout);
    EXPECT_EQ(r.found->version, "kiv-core 0.9.0");
    EXPECT_FALSE(r.found->uv_tool);
    ASSERT_EQ(r.rejected.size(), 1u);
    EXPECT_EQ(r.rejected[0].python, saved);
    EXPECT_EQ(r.rejected[0].kind, InstallKind::Settings);
    // The failing script writes two lines to stderr; the problem kept is the last one, not the
    // "Traceback" line before it.
    EXPECT_EQ(r.rejected[0].problem, "ModuleNotFoundError: No module named 'kiv_core'");
    // The settings interpreter, then the checkout's; the tool never ran.
    EXPECT_EQ(installs.ran(), (std::vector<fs::path>{saved, venv}));
    (void)tool;
}

TEST_F(Search, FailingSettingsThenUvToolWithTheDefaultHome) {
    const fs::path saved = installs.python(installs.root() / "saved/bin/python", Probe::fails);
    context.hub.python = saved;
    const fs::path tool = installs.python(tools() / "kiv-core/bin/python", Probe::answers);
    put_file(tools() / "kiv-core/uv-receipt.toml", "");

    const wizard::SearchResult r = search();
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.found->kind, InstallKind::UvTool);
    EXPECT_EQ(r.found->python, tool);
    EXPECT_EQ(r.found->home, home / ".kiv");
    EXPECT_EQ(r.found->via, tools() / "kiv-core");
    EXPECT_TRUE(r.found->uv_tool);
    ASSERT_EQ(r.rejected.size(), 1u);
    EXPECT_EQ(r.rejected[0].kind, InstallKind::Settings);
    // The probe ran in the user's home folder (the default home is not
    // there), with KIV_HOME naming the candidate's home.
    ASSERT_EQ(installs.cwds().size(), 2u);
    // Entry 0 belongs to the failing settings interpreter, which logs its run before it exits, so
    // entry 1 is the uv tool's.
    EXPECT_EQ(installs.cwds()[1], home.string());
    EXPECT_EQ(installs.kiv_homes()[1], (home / ".kiv").string());
}

TEST_F(Search, NoneAnswersListsEveryProbe) {
    const fs::path a = installs.python(tools() / "kiv-core/bin/python", Probe::fails);
    const fs::path b = installs.python(installs.root() / "cmd/python", Probe::fails);
    // The candidate is not the command file itself: its "#!" line names b, and b is what gets
    // probed and listed as rejected.
    put_script(installs.root() / "path-bin/kiv", "#!" + b.string() + "\n");
    const wizard::SearchResult r = search();
    EXPECT_FALSE(r.found);
    ASSERT_EQ(r.rejected.size(), 2u);
    EXPECT_EQ(r.rejected[0].python, a);
    EXPECT_EQ(r.rejected[0].kind, InstallKind::UvTool);
    EXPECT_EQ(r.rejected[1].python, b);
    EXPECT_EQ(r.rejected[1].kind, InstallKind::Command);
}

TEST_F(Search, AHangingProbeIsRejectedAtItsLimit) {
    const fs::path slow = installs.python(installs.root() / "saved/bin/python", Probe::hangs);
    context.hub.python = slow;
    const fs::path tool = installs.python(tools() / "kiv-core/bin/python", Probe::answers);
    // The script sleeps for 60 s, far beyond the 1500 ms a probe gets here. The message counts in
    // whole seconds, so 1500 ms reads as "1 s".
    const wizard::SearchResult r = search({15s, 1500ms});
    ASSERT_EQ(r.rejected.size(), 1u);
    EXPECT_EQ(r.rejected[0].problem,
              "`" + slow.string() + " -m kiv_core version` did not finish within 1 s.");
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.found->python, tool);
}

TEST_F(Search, UvNamesItsToolFolder) {
    const fs::path uv_tools = installs.root() / "uv-tools";
    const fs::path tool = installs.python(uv_tools / "kiv-core/bin/python", Probe::answers);
    // The first line that is not blank counts, with the spaces around it removed: two blank lines
    // are passed over, the folder is taken, and "/x" after it is ignored.
    const fs::path uv =
        installs.uv(home / ".local/bin/uv", "\n  \n " + uv_tools.string() + " \n/x\n");
    const wizard::SearchResult r = search();
    EXPECT_EQ(r.uv, uv);
    EXPECT_EQ(context.uv, uv);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.found->python, tool);
    EXPECT_EQ(r.found->via, uv_tools / "kiv-core");
    // The probe's PATH starts with uv's folder.
    ASSERT_EQ(installs.paths().size(), 1u);
    // rfind from position 0 can match at the very start alone, so a result of 0 means "begins
    // with". The colon keeps a longer folder name from matching.
    EXPECT_EQ(installs.paths()[0].rfind((home / ".local/bin").string() + ":", 0), 0u)
        << installs.paths()[0];
}

TEST_F(Search, UvAnswersThatAreNotUsed) {
    const fs::path uv_tools = installs.root() / "uv-tools";
    // A working interpreter in the folder that the "failed" and "relative first line" answers
    // name: were either answer used, the search would find this one and not the usual one.
    installs.python(uv_tools / "kiv-core/bin/python", Probe::answers);
    const fs::path usual = installs.python(tools() / "kiv-core/bin/python", Probe::answers);
    struct Case {
        const char* name;
        std::string answer;
        int code;
    };
    const Case cases[] = {
        {"relative", "uv-tools\n", 0},
        {"failed", uv_tools.string() + "\n", 1},
        {"blank", "\n \n", 0},
        {"relative first line", "rel\n" + uv_tools.string() + "\n", 0},
    };
    for (const Case& c : cases) {
        installs.uv(home / ".local/bin/uv", c.answer, c.code);
        const wizard::SearchResult r = search();
        ASSERT_TRUE(r.found) << c.name;
        EXPECT_EQ(r.found->python, usual) << c.name;
    }
}

TEST_F(Search, ChatJsonNamesACheckout) {
    const fs::path checkout = installs.root() / "chat-checkout";
    const fs::path venv = installs.python(checkout / ".venv/bin/python", Probe::answers);
    // With python null, the interpreter is taken from the checkout's .venv. This home exists, so
    // the probe runs inside it, unlike a default home that is missing.
    put_file(chat_json, "{\"kiv_home\": \"" + checkout.string() + "\", \"python\": null}\n", 0644);
    const wizard::SearchResult r = search();
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.found->python, venv);
    EXPECT_EQ(r.found->kind, InstallKind::Checkout);
    EXPECT_EQ(installs.cwds().at(0), checkout.string());
}

} // namespace
} // namespace kiv::wizard_test
