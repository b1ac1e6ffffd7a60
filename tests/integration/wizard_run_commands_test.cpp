// wizard_run, wizard_install and wizard_cancel through the dispatcher, from
// the wizard window, with the fake assistant as the remembered installation.

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/fake_hub.h"
#include "support/wait.h"
#include "unit/commands_fixture.h"

// Sends the wizard's commands to a complete test app as its window would, and checks them from
// four sides: the reply, the messages on the event channel, the steps the fake assistant recorded,
// and the app's log. A test usually calls remember_install() first, because wizard_run refuses to
// start without an installation. It then makes the call with a channel id and reads that channel
// back through messages() or until_ended(). The process environment is replaced before the app is
// built and put back after it is gone, since it belongs to the whole process.
extern char** environ;

namespace kiv::wizard_test {
namespace {

namespace fs = std::filesystem;
using commands_test::CommandsApp;
using commands_test::rejection;
using nlohmann::json;

// The process environment for one test: exactly `vars`, restored after.
class ScopedEnvironment {
public:
    // Copies each "NAME=value" entry into a string of its own before clearing, because the
    // pointers in environ must not be relied on after clearenv. The null test covers an
    // environment that is already empty, where environ itself may be null.
    explicit ScopedEnvironment(const std::map<std::string, std::string>& vars) {
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
            saved_.emplace_back(*e);
        }
        ::clearenv();
        for (const auto& [name, value] : vars) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    // Clears first, so variables set during the test do not survive it. Entries are split at the
    // first "=", which keeps later ones in the value: "A=b=c" gives A and "b=c".
    ~ScopedEnvironment() {
        ::clearenv();
        for (const std::string& entry : saved_) {
            const auto eq = entry.find('=');
            ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
        }
    }

private:
    std::vector<std::string> saved_;
};

// The JSON form in which a page hands over an event channel. The same id is later given to
// messages() to read what was sent to it.
json channel(int id) {
    return json{{"__kiv_channel", id}};
}

class WizardCommandsTest : public ::testing::Test {
protected:
    // A write to a pipe whose reader has gone then fails with EPIPE instead of ending the whole
    // test process. The setting is process-wide, so once for the suite is enough.
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

    // The variables come in near pairs, so that the filter for the child's environment is tested
    // at its edges: "UV_" against "XDG" without its underscore, LC_CTYPE against LC_ALL, and a
    // LANG that is not UTF-8. PATH is left out on purpose of the list, so a PATH seen in the child
    // was built by the app.
    WizardCommandsTest()
        : env_({{"HOME", fake.home().string()},
                {"USER", "tester"},
                {"LANG", "de_DE.ISO-8859-1"},
                {"LC_ALL", "C"},
                {"LC_CTYPE", "C.UTF-8"},
                {"UV_CACHE_DIR", "/c"},
                {"UV_", "bare"},
                {"XDG_CONFIG_HOME", "/cfg"},
                {"XDG", "no"},
                {"SECRET_TOKEN", "never"}}),
          app(options(fake)) {}

    // Static because it runs in the initialiser list, before app exists. The data folder set here
    // is the one a step must later see as KIV_DATA_DIR.
    static CommandsApp::Options options(const test::FakeAssistant& fake) {
        CommandsApp::Options o;
        o.settings.hub.data_dir = fake.data_dir();
        return o;
    }

    // Stores the fake as if a discovery had found it. The lock is held by a temporary until the
    // end of the assignment, so the app cannot read a half-written value.
    void remember_install() {
        wizard::FoundInstall found;
        found.python = fake.python();
        found.home = fake.checkout();
        found.version = "kiv-core 0.9.0";
        *app.wizard->found.lock() = found;
    }

    // Returns all messages of the channel so far, oldest first, so tests can index them from 0.
    // std::get throws if a body is not text.
    std::vector<json> messages(int id) {
        std::vector<json> out;
        for (const auto& body : app.backend().channel_messages("wizard", id)) {
            out.push_back(json::parse(std::get<std::string>(body)));
        }
        return out;
    }

    // Waits until the channel's last message is "ended".
    std::vector<json> until_ended(int id) {
        // EXPECT and not ASSERT, because ASSERT can be used only in functions that return void.
        // After a time-out the messages so far are still returned, so callers test the size before
        // they index.
        EXPECT_TRUE(test::wait_until([&] {
            auto m = messages(id);
            return !m.empty() && m.back().value("event", "") == "ended";
        }));
        return messages(id);
    }

    // wizard_run as the page writes it, with `spec` in its own words.
    commands_test::Reply call_with_spec_text(int call, const json& args,
                                             const std::string& spec_text) {
        // Puts the spec in right after the opening brace: {"lang":"en"} becomes
        // {"spec":...,"lang":"en"}. The args must hold at least one member, or the added comma
        // would be left dangling. Going through json would lose a repeated member, which is what
        // this path is for.
        std::string payload = args.dump();
        payload.insert(1, "\"spec\":" + spec_text + ",");
        // The same number goes into the message and into wait_reply below, so call 11 is sent and
        // awaited as 9011.
        const std::string message = R"({"kind":"invoke","id":)" + std::to_string(9000 + call) +
                                    R"(,"cmd":"wizard_run","payload":)" + payload + "}";
        EXPECT_TRUE(app.backend().feed("wizard", message));
        auto reply = app.backend().wait_reply("wizard", 9000 + call, std::chrono::seconds(60));
        EXPECT_TRUE(reply) << (reply ? "" : reply.error());
        return reply ? *reply : commands_test::Reply{};
    }

    // One JSON object for each step the fake ran, in order. If no step ran, the file is missing,
    // the stream fails to open and the result is empty, which is how a refused call is recognised.
    std::vector<json> records() {
        std::vector<json> out;
        std::ifstream in(fake.checkout() / "kiv_fake_steps.jsonl");
        std::string line;
        while (std::getline(in, line)) {
            out.push_back(json::parse(line));
        }
        return out;
    }

    // The order matters: the environment needs fake.home(), and the app must start with the
    // environment already replaced. Destruction runs the other way, so the app is gone before the
    // old variables return and before the fake's folders go.
    test::FakeAssistant fake;
    ScopedEnvironment env_;
    CommandsApp app;
};

TEST_F(WizardCommandsTest, ARunStreamsItsEventsAndEndsWithEnded) {
    remember_install();
    auto reply = app.call("wizard", "wizard_run",
                          json{{"spec", {{"kind", "run"}, {"target", "doctor"}}},
                               {"input", nullptr},
                               {"lang", "en"},
                               {"events", channel(1)}});
    ASSERT_TRUE(reply.ok) << commands_test::body_text(reply);
    // Compared as text, so the order of the members is part of what is tested, unlike the json
    // comparisons below.
    EXPECT_EQ(commands_test::body_text(reply),
              R"({"code":0,"signal":null,"timed_out":false,"cancelled":false})");
    const auto events = until_ended(1);
    // The size is asserted first because the fixed indexes below would otherwise reach past the
    // end. "ended" comes after the assistant's own "done" and repeats the four values of the
    // reply.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0], (json{{"event", "progress"},
                               {"label", "doctor"},
                               {"status", "running"},
                               {"step", "doctor"}}));
    EXPECT_EQ(events[3]["event"], "done");
    EXPECT_EQ(events[4], (json{{"cancelled", false},
                               {"code", 0},
                               {"event", "ended"},
                               {"signal", nullptr},
                               {"timed_out", false}}));

    const auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    // The language is not in argv: the fake records it separately, although the logged command
    // line shows "--lang en" before "setup".
    EXPECT_EQ(recs[0]["argv"], (json{"setup", "run", "doctor", "--json"}));
    EXPECT_EQ(recs[0]["lang"], "en");
    // Both sides are made canonical because a temporary folder may be reached through a symbolic
    // link, while the child reports the resolved path.
    EXPECT_EQ(fs::canonical(recs[0]["cwd"].get<std::string>()), fs::canonical(fake.checkout()));
    // A null input gives the step no text at all, not the word "null".
    EXPECT_TRUE(recs[0]["stdin"].is_null());

    const auto log = app.log();
    EXPECT_NE(
        std::find(log.begin(), log.end(), "setup wizard: kiv --lang en setup run doctor --json"),
        log.end());
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "setup wizard: kiv --lang en setup run doctor --json ended (exit code 0)"),
              log.end());
}

TEST_F(WizardCommandsTest, TheStepGetsExactlyItsEnvironment) {
    remember_install();
    auto reply = app.call(
        "wizard", "wizard_run",
        json{{"spec", {{"kind", "telegram_pair"}}}, {"lang", "tr"}, {"events", channel(1)}});
    ASSERT_TRUE(reply.ok) << commands_test::body_text(reply);
    const auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["lang"], "tr");
    // What must be left of the fixture's variables, plus what the app sets. LC_ALL, XDG and
    // SECRET_TOKEN are dropped; LANG is replaced and stays en_US.UTF-8 although the step's
    // language is "tr". PATH begins with the user's ~/.local/bin, followed by fixed folders.
    const std::map<std::string, std::string> want = {
        {"HOME", fake.home().string()},
        {"USER", "tester"},
        {"LC_CTYPE", "C.UTF-8"},
        {"UV_CACHE_DIR", "/c"},
        {"UV_", "bare"},
        {"XDG_CONFIG_HOME", "/cfg"},
        {"LANG", "en_US.UTF-8"},
        {"PATH", (fake.home() / ".local/bin").string() +
                     ":/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
        {"NO_COLOR", "1"},
        {"PYTHONUNBUFFERED", "1"},
        {"KIV_HOME", fake.checkout().string()},
        {"KIV_DATA_DIR", fake.data_dir().string()},
    };
    const auto got = recs[0]["env"].get<std::map<std::string, std::string>>();
    // Whole maps are compared, so one variable too many fails the test just as a missing one does.
    EXPECT_EQ(got, want);
}

TEST_F(WizardCommandsTest, InputReachesTheChildAsOneSortedLine) {
    remember_install();
    auto reply = app.call("wizard", "wizard_run",
                          json{{"spec", {{"kind", "install"}, {"features", {"a", "b"}}}},
                               {"input", {{"b", 1}, {"a", json::object()}}},
                               {"lang", "en"},
                               {"events", channel(1)}});
    ASSERT_TRUE(reply.ok) << commands_test::body_text(reply);
    const auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    // The feature list becomes a single argument joined with commas, in the order given.
    EXPECT_EQ(recs[0]["argv"], (json{"setup", "install", "--features", "a,b", "--json"}));
    // The members were given as b, a and arrive as a, b. The line break at the end is part of what
    // the child reads.
    EXPECT_EQ(recs[0]["stdin"], "{\"a\":{},\"b\":1}\n");
}

TEST_F(WizardCommandsTest, RefusalsSendNothing) {
    const json good_spec = {{"kind", "run"}, {"target", "doctor"}};
    // The cases also fix the order of the checks. A malformed argument is reported even when
    // nothing is installed (input 7); a missing installation comes before a bad target ("Bad");
    // the target itself is looked at last.
    struct Case {
        bool installed;
        json args;
        std::string error; // the whole text, or a part of an argument error
        bool exact;
        // The spec as the page's own text, for what a JSON value cannot
        // hold (a member given twice).
        const char* spec_text = nullptr;
    } cases[] = {
        {.installed = false,
         .args = json{{"spec", {{"kind", "install"}, {"features", json::array()}}}, {"lang", "en"}},
         .error = "kiv is not installed yet.",
         .exact = true},
        {.installed = false,
         .args = json{{"spec", {{"kind", "run"}, {"target", "Bad"}}}, {"lang", "en"}},
         .error = "kiv is not installed yet.",
         .exact = true},
        {.installed = true,
         .args = json{{"spec", {{"kind", "install"}, {"features", json::array()}}}, {"lang", "en"}},
         .error = "Choose between 1 and 32 features to install.",
         .exact = true},
        {.installed = true,
         .args = json{{"spec", {{"kind", "run"}, {"target", "Abc"}}}, {"lang", "en"}},
         .error = "\"Abc\" is not a feature id.",
         .exact = true},
        {.installed = true,
         .args = json{{"spec", {{"kind", "spine_deploy"}, {"dir", "/"}}}, {"lang", "en"}},
         .error = "\"/\" is not a folder for the spine.",
         .exact = true},
        // `input` is read with the arguments, before anything else is tested.
        {.installed = true,
         .args = json{{"spec", good_spec}, {"input", json::array()}, {"lang", "en"}},
         .error =
             "invalid args `input` for command `wizard_run`: invalid type: a sequence, expected a "
             "JSON object or null",
         .exact = true},
        {.installed = true,
         .args = json{{"spec", good_spec}, {"input", "text"}, {"lang", "en"}},
         .error = "`input`",
         .exact = false},
        {.installed = false,
         .args = json{{"spec", good_spec}, {"input", 7}, {"lang", "en"}},
         .error = "`input`",
         .exact = false},
        {.installed = true,
         .args = json{{"spec", {{"kind", "dance"}}}, {"lang", "en"}},
         .error = "`spec`",
         .exact = false},
        {.installed = true,
         .args = json{{"spec", good_spec}, {"lang", "de"}},
         .error = "`lang`",
         .exact = false},
        {.installed = true,
         .args = json{{"lang", "en"}},
         .error = "invalid args `spec` for command `wizard_run`: duplicate field `kind`",
         .exact = true,
         .spec_text = R"({"kind":"telegram_pair","kind":"run","target":"doctor"})"},
        {.installed = true,
         .args = json{{"lang", "en"}},
         .error = "invalid args `spec` for command `wizard_run`: duplicate field `target`",
         .exact = true,
         .spec_text = R"({"kind":"run","target":"Bad","target":"doctor"})"},
    };
    int id = 1;
    for (Case& c : cases) {
        // Cases share one app, so an installation remembered for the previous case has to be
        // removed first.
        app.wizard->found.lock()->reset();
        if (c.installed) {
            remember_install();
        }
        // A new channel for each case, so that the test for no messages cannot be upset by another
        // case.
        c.args["events"] = channel(id);
        auto reply = c.spec_text ? call_with_spec_text(id, c.args, c.spec_text)
                                 : app.call("wizard", "wizard_run", c.args);
        const std::string text = rejection(reply);
        if (c.exact) {
            EXPECT_EQ(text, c.error) << c.args.dump();
        } else {
            EXPECT_NE(text.find(c.error), std::string::npos) << text;
        }
        EXPECT_TRUE(messages(id).empty()) << c.args.dump();
        ++id;
    }
    // Checked once after the loop: the record file gathers the steps of all cases, so an empty one
    // shows that none of them started a child.
    EXPECT_TRUE(records().empty());
}

TEST_F(WizardCommandsTest, OneStepAtATimeAndCancelEndsIt) {
    remember_install();
    // The step would sleep for 120 s, twice the 60 s the reply is awaited below, so a reply in
    // time can only come from the cancel.
    fake.write_config(json{{"steps", {{"sleep_s", 120}}}});
    // send_call returns the call's id without waiting for the reply, which leaves the test free to
    // send more requests while this step runs.
    auto first = app.backend().send_call("wizard", "wizard_run",
                                         json{{"spec", {{"kind", "run"}, {"target", "init"}}},
                                              {"lang", "en"},
                                              {"events", channel(1)}});
    ASSERT_TRUE(first);
    // Messages on the channel show that the step has started, so the requests that follow meet a
    // slot that is really taken.
    ASSERT_TRUE(test::wait_until([&] { return messages(1).size() >= 4; }));

    // An invalid second request gets its own message; a valid one finds
    // the slot taken; an install too.
    auto bad = app.call("wizard", "wizard_run",
                        json{{"spec", {{"kind", "run"}, {"target", "_x"}}},
                             {"lang", "en"},
                             {"events", channel(2)}});
    EXPECT_EQ(rejection(bad), "\"_x\" is not a feature id.");
    auto second = app.call("wizard", "wizard_run",
                           json{{"spec", {{"kind", "run"}, {"target", "about"}}},
                                {"lang", "en"},
                                {"events", channel(3)}});
    EXPECT_EQ(rejection(second), "Another step is still running.");
    auto install =
        app.call("wizard", "wizard_install", json{{"what", "uv"}, {"events", channel(4)}});
    EXPECT_EQ(rejection(install), "Another step is still running.");
    // A refused call sends nothing on its channel, not even "ended", so a page must rely on the
    // reply here.
    EXPECT_TRUE(messages(3).empty());
    EXPECT_TRUE(messages(4).empty());

    auto cancel = app.call("wizard", "wizard_cancel");
    ASSERT_TRUE(cancel.ok);
    // The cancel has its own reply; the outcome of the step arrives as the reply to the first
    // call. It carries an exit code and no signal, so "cancelled" is the member that tells the two
    // endings apart.
    auto reply = app.backend().wait_reply("wizard", *first, std::chrono::seconds(60));
    ASSERT_TRUE(reply);
    EXPECT_EQ(commands_test::body_text(*reply),
              R"({"code":130,"signal":null,"timed_out":false,"cancelled":true})");
    EXPECT_EQ(until_ended(1).back()["cancelled"], true);

    // The slot is free as soon as "ended" is out; a cancel while nothing
    // runs does not touch the next step.
    ASSERT_TRUE(app.call("wizard", "wizard_cancel").ok);
    // Takes the long sleep out of the fake's configuration, so the next step can finish at once.
    fake.write_config(json::object());
    auto next = app.call("wizard", "wizard_run",
                         json{{"spec", {{"kind", "run"}, {"target", "about"}}},
                              {"lang", "en"},
                              {"events", channel(5)}});
    // "cancelled" is false here, which proves that the cancel sent while idle was not kept for
    // this step.
    EXPECT_EQ(commands_test::body_text(next),
              R"({"code":0,"signal":null,"timed_out":false,"cancelled":false})");
}

TEST_F(WizardCommandsTest, InstallWithoutUvAndBadChoices) {
    auto reply =
        app.call("wizard", "wizard_install", json{{"what", "kiv"}, {"events", channel(1)}});
    // These two folders lie outside the fake home, so the test cannot hide a uv found there, and
    // the expected refusal would not come. Skipping leaves the whole test, including the part
    // below.
    if (fs::exists("/usr/local/bin/uv") || fs::exists("/opt/homebrew/bin/uv")) {
        GTEST_SKIP() << "this machine has uv in a fixed folder";
    }
    EXPECT_EQ(rejection(reply), "uv is not installed yet: install it first.");
    EXPECT_TRUE(messages(1).empty());
    auto bad =
        app.call("wizard", "wizard_install", json{{"what", "everything"}, {"events", channel(2)}});
    // Only the argument's name is looked for, since the rest of the message is not fixed by this
    // test.
    EXPECT_NE(rejection(bad).find("`what`"), std::string::npos);
    // The slot was freed: uv found in ~/.local/bin is reported.
    fs::create_directories(fake.home() / ".local" / "bin");
    // copy_file keeps the file's permissions, so the copy can be run like the original. It needs
    // the folder made just above and fails if the target already exists.
    fs::copy_file(fs::path(KIV_FAKES_DIR) / "bin" / "uv", fake.home() / ".local" / "bin" / "uv");
    auto found = app.call("wizard", "wizard_install", json{{"what", "uv"}, {"events", channel(3)}});
    EXPECT_EQ(commands_test::body_text(found),
              R"({"code":0,"signal":null,"timed_out":false,"cancelled":false})");
    const auto events = until_ended(3);
    // With uv already there nothing is installed: one "found" message and then "ended", with exit
    // code 0. No remembered installation is needed for this command.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["phase"], "found");
}

} // namespace
} // namespace kiv::wizard_test
