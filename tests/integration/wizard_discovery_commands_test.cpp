// The wizard's discovery, setup status, terminal and permission commands
// through the dispatcher on the headless backend, with installations made
// of the fake assistant and real children.

#include <algorithm>
#include <gtest/gtest.h>

#include "chat/pty_session.h"
#include "integration/wizard_discovery_installs.h"
#include "platform/privacy.h"
#include "support/wait.h"
#include "unit/commands_fixture.h"
#include "unit/wizard_discovery_env.h"
#include "wizard/status.h"
#include "wizard/wizard_state.h"

namespace kiv::wizard_test {
namespace {

using commands_test::CommandsApp;
using commands_test::rejection;
using nlohmann::json;
using wizard::InstallKind;
namespace ui = platform::ui;

// The form in which a command argument names a channel. What the command sends there is read back
// with channel_messages() under the same id.
json channel_ref(std::uint64_t id) {
    return json{{"__kiv_channel", id}};
}

// The temporary installations, then the process environment pointing at
// their home folder, then the app (which reads it).
class WizardCommands : public ::testing::Test {
protected:
    // The home folder lies inside the temporary installations, so the default `.kiv` folder and
    // the uv tools of a test land there and not in the real home.
    fs::path home() const { return installs.root() / "home"; }
    fs::path path_bin() const { return installs.root() / "path-bin"; }
    fs::path tools() const { return home() / ".local/share/uv/tools"; }

    // Settings whose PATH reaches only the test's own bin folder.
    core::Settings settings() const {
        core::Settings s;
        s.hub.path = path_bin().string();
        return s;
    }

    // The app goes before the environment is set again, so no app is alive while the variables
    // change. Member order alone would not do this, because members are destroyed after this body
    // has run.
    ~WizardCommands() override {
        app.reset();
        use_process_env(home());
    }

    // `env`: variables set in the process environment (which discovery
    // reads) before the app starts; `privacy`: the app's privacy service.
    void start(const core::Settings& s, const std::map<std::string, std::string>& env = {},
               std::shared_ptr<platform::Privacy> privacy = nullptr) {
        fs::create_directories(home());
        use_process_env(home());
        // Set after use_process_env() and with overwriting on, so a test's own values win. They
        // must be in place before the app is made below.
        for (const auto& [name, value] : env) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        CommandsApp::Options options;
        options.settings = s;
        options.privacy = std::move(privacy);
        app = std::make_unique<CommandsApp>(options);
    }

    // Keeps the order of the log but drops lines with other beginnings, so tests can compare the
    // whole list without depending on what the rest of the app logs.
    std::vector<std::string> wizard_lines() const {
        std::vector<std::string> out;
        for (const std::string& line : app->log()) {
            if (line.rfind("setup wizard: ", 0) == 0 || line.rfind("hub settings saved", 0) == 0) {
                out.push_back(line);
            }
        }
        return out;
    }

    json discover() {
        auto reply = app->call("wizard", "wizard_discover");
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. After a failure the caller still gets the reply body.
        EXPECT_TRUE(reply.ok) << commands_test::body_text(reply);
        return reply.json();
    }

    // Puts an installation in place as the last find, so a test can skip discovery. It needs
    // start() first, since there is no app before that.
    void remember(const wizard::FoundInstall& install) { *app->wizard->found.lock() = install; }

    Installs installs;
    std::unique_ptr<CommandsApp> app;
};

// --- discovery ---

TEST_F(WizardCommands, DiscoveryPointsTheAppAtAUvTool) {
    // The tool is installed after the app has started and is still found, so the search looks at
    // the disk when the command is called.
    start(settings());
    const fs::path tool = installs.python(tools() / "kiv-core/bin/python", Probe::answers);
    put_script(tools() / "kiv-core/uv-receipt.toml", "");
    app->listen("settings");
    *app->chats->chat_home.lock() =
        chat::ChosenHome{{"/old", "/old/python", "kiv-core 0"}, chat::HomeSource::saved};
    const fs::path kiv_home = home() / ".kiv";

    const json reply = discover();
    EXPECT_EQ(reply["kiv"], (json{{"python", tool.string()},
                                  {"home", kiv_home.string()},
                                  {"kind", "uv_tool"},
                                  {"via", (tools() / "kiv-core").string()},
                                  {"version", "kiv-core 0.9.0"},
                                  {"uv_tool", true}}));
    EXPECT_EQ(reply["uv"], nullptr);
    EXPECT_EQ(reply["rejected"], json::array());
    EXPECT_EQ(reply["saved_hub"], true);
    EXPECT_EQ(reply["saved_chat"], true);
    EXPECT_EQ(reply["default_home"], kiv_home.string());
    EXPECT_EQ(reply["install_version"], nullptr);
    EXPECT_EQ(reply["hub_ready"], true) << "the tool's home folder was made";
    EXPECT_TRUE(fs::is_directory(kiv_home));

    // The result is checked in each place it has to reach: the settings in memory, the settings
    // file, chat.json and the wizard's remembered installation.
    const core::Settings saved = core::clone_settings(*app->core);
    EXPECT_EQ(saved.hub.python, tool);
    EXPECT_EQ(saved.hub.kiv_home, kiv_home);
    EXPECT_EQ(saved.hub.path, path_bin().string()) << "other hub fields are kept";
    EXPECT_NE(app->settings_file().find(tool.string()), std::string::npos);
    const core::ChatSettings chat = core::read_chat_settings(app->chats->chat_json_path);
    EXPECT_EQ(chat.kiv_home, kiv_home);
    EXPECT_EQ(chat.python, tool);
    EXPECT_FALSE(app->chats->chat_home.copy()) << "the chat windows resolve their folder again";
    const auto found = wizard::current_install(*app->wizard);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->python, tool);
    EXPECT_EQ(found->kind, InstallKind::UvTool);

    // The hub settings are written before the chat folder, and the summary of the find comes last.
    EXPECT_EQ(wizard_lines(), (std::vector<std::string>{
                                  "hub settings saved",
                                  "setup wizard: wrote the hub settings (python, kiv_home)",
                                  "setup wizard: wrote the chat windows' folder",
                                  "setup wizard: found kiv-core 0.9.0 (UvTool) at " +
                                      tool.string() + ", KIV_HOME " + kiv_home.string(),
                              }));
    // The views heard of the new hub settings by the time of the reply.
    EXPECT_EQ(app->page_stream("settings"), (std::vector<std::string>{"reply", "event"}));
}

TEST_F(WizardCommands, UsableSettingsAndAgreeingChatJsonAreLeftAlone) {
    const fs::path checkout = installs.root() / "checkout";
    const fs::path venv = installs.python(checkout / ".venv/bin/python", Probe::answers);
    // With both the interpreter and the home folder set and usable, discovery reports the kind
    // "settings" and has no reason to write anything.
    core::Settings s = settings();
    s.hub.python = venv;
    s.hub.kiv_home = checkout;
    start(s);
    core::ChatSettings agreeing;
    // `checkout/.` differs from `checkout` as text but names the same folder. It must count as
    // agreeing, and the comparison at the end shows that chat.json keeps this spelling.
    agreeing.kiv_home = checkout / ".";
    ASSERT_TRUE(core::write_chat_settings(agreeing, app->chats->chat_json_path));
    // Taken after the start, so a later difference could come from discovery alone and not from
    // the app's own first write.
    const std::string settings_before = app->settings_file();

    const json reply = discover();
    EXPECT_EQ(reply["kiv"]["kind"], "settings");
    EXPECT_EQ(reply["kiv"]["via"], venv.string());
    EXPECT_EQ(reply["saved_hub"], false);
    EXPECT_EQ(reply["saved_chat"], false) << "the checkout's own .venv is the chat interpreter";
    EXPECT_EQ(reply["hub_ready"], true);
    EXPECT_EQ(app->settings_file(), settings_before);
    EXPECT_EQ(core::read_chat_settings(app->chats->chat_json_path), agreeing);
    EXPECT_EQ(wizard_lines(),
              (std::vector<std::string>{"setup wizard: found kiv-core 0.9.0 (Settings) at " +
                                        venv.string() + ", KIV_HOME " + checkout.string()}));
}

TEST_F(WizardCommands, NothingFoundForgetsTheLastFind) {
    start(settings());
    // Plants a find and a uv path that do not exist on disk. A discovery without a result has to
    // clear both, or later commands would go on using them.
    remember({"/gone/python", "/gone", InstallKind::Checkout, "/gone", "kiv-core 1", false});
    *app->wizard->uv.lock() = fs::path("/gone/uv");
    const json reply = discover();
    EXPECT_EQ(reply["kiv"], nullptr);
    EXPECT_EQ(reply["saved_hub"], false);
    EXPECT_EQ(reply["saved_chat"], false);
    EXPECT_EQ(reply["hub_ready"], false);
    EXPECT_FALSE(wizard::current_install(*app->wizard));
    EXPECT_FALSE(app->wizard->uv.copy());
    // Without a find nothing may be created either: no chat.json and no default home folder.
    EXPECT_FALSE(fs::exists(app->chats->chat_json_path));
    EXPECT_FALSE(fs::exists(home() / ".kiv"));
    EXPECT_EQ(wizard_lines(), (std::vector<std::string>{"setup wizard: no kiv found"}));
}

TEST_F(WizardCommands, FolderAndChatJsonFailuresAreLoggedAndDiscoveryGoesOn) {
    start(settings());
    // A launcher in the PATH folder; the default home is a file and
    // chat.json's place is a folder.
    const fs::path python = installs.python(installs.root() / "cmd/bin/python", Probe::answers);
    // The launcher's first line names the interpreter together with an option. Discovery has to
    // take the path without ` -E`, as the last log line shows, and report the launcher itself as
    // `via`.
    put_script(path_bin() / "kiv", "#!" + python.string() + " -E\n");
    // A file where the default home should be makes creating that folder fail, and the folder at
    // chat.json's path makes saving that file fail.
    put_script(home() / ".kiv", "not a folder");
    fs::create_directories(app->chats->chat_json_path);

    const json reply = discover();
    EXPECT_EQ(reply["kiv"]["kind"], "command");
    EXPECT_EQ(reply["kiv"]["via"], (path_bin() / "kiv").string());
    // The hub settings are saved even though the home folder is unusable. The problem is logged as
    // a warning, and `hub_ready` tells the page that the hub cannot run yet.
    EXPECT_EQ(reply["saved_hub"], true);
    EXPECT_EQ(reply["saved_chat"], false);
    EXPECT_EQ(reply["hub_ready"], false);
    const auto lines = wizard_lines();
    const std::string kiv_home = (home() / ".kiv").string();
    // Fatal, because the checks below index into the list and would read past its end if lines
    // were missing.
    ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
    // Just the beginning is compared, since the rest of the line is the reason for the failure.
    EXPECT_EQ(lines[0].rfind("setup wizard: " + kiv_home + " could not be created: ", 0), 0u)
        << lines[0];
    EXPECT_EQ(lines[1], "hub settings saved");
    EXPECT_EQ(lines[2], "setup wizard: the hub settings: KIV_HOME is not a directory: " + kiv_home);
    EXPECT_EQ(lines[3], "setup wizard: wrote the hub settings (python, kiv_home)");
    EXPECT_EQ(lines[4].rfind("setup wizard: " + app->chats->chat_json_path.string() +
                                 " could not be saved: ",
                             0),
              0u)
        << lines[4];
    EXPECT_EQ(lines[5], "setup wizard: found kiv-core 0.9.0 (Command) at " + python.string() +
                            ", KIV_HOME " + kiv_home);
}

TEST_F(WizardCommands, ChatFolderFollowsKivHomeAndInstallVersionIsReported) {
    const fs::path checkout = installs.root() / "checkout";
    const fs::path venv = installs.python(checkout / ".venv/bin/python", Probe::answers);
    // KIV_HOME leads discovery to the checkout, which is why the kind is "checkout" and not
    // "settings". The spaces around the version are there to show that they are trimmed from the
    // reply.
    start(settings(),
          {{"KIV_HOME", checkout.string()}, {"KIV_INSTALL_VERSION", " 1.4.0rc1+local "}});
    const json reply = discover();
    EXPECT_EQ(reply["kiv"]["kind"], "checkout");
    EXPECT_EQ(reply["install_version"], "1.4.0rc1+local");
    EXPECT_EQ(reply["saved_hub"], true);
    // KIV_HOME names the chat windows' folder and has its own .venv: chat.json
    // has nothing to change.
    EXPECT_EQ(reply["saved_chat"], false);
    (void)venv;
}

// --- setup status ---

TEST_F(WizardCommands, SetupStatusCodes) {
    start(settings());
    auto status = [&](const std::string& lang) {
        return app->call("wizard", "wizard_status", json{{"lang", lang}});
    };

    // Asked before any installation is remembered, which gives the "no_kiv" error. The remember()
    // call below is enough to get past it, without a discovery.
    auto reply = status("en");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.json(), (json{{"code", "no_kiv"}, {"message", "kiv is not installed yet."}}));

    const fs::path checkout = installs.root() / "checkout";
    const fs::path venv = installs.python(checkout / ".venv/bin/python", Probe::answers);
    remember({venv, checkout, InstallKind::Checkout, checkout, "kiv-core 0.9.0", false});
    // Writes the file that tells the fake assistant how to answer `setup status`. It lies in the
    // checkout, which is the home folder of the remembered installation, and takes effect at the
    // next call without a restart.
    auto steer = [&](const json& section) {
        test::write_text(checkout / "kiv_fake.json", json{{"setup_status", section}}.dump());
    };

    // Runs before the first steer(), so this is the fake's normal answer, and it shows that the
    // language and the home folder reach the child.
    reply = status("tr");
    ASSERT_TRUE(reply.ok) << commands_test::body_text(reply);
    EXPECT_EQ(reply.json()["lang"], "tr");
    EXPECT_EQ(reply.json()["kiv_home"], checkout.string());
    EXPECT_EQ(reply.json()["protocol"], 1);

    struct Case {
        const char* name;
        json steer;
        json error;
    };
    // An unknown `setup` command means a version that is too old. Other failures quote the last
    // line of standard error that is not blank, trimmed: "one", "  config is broken" and blank
    // lines give "config is broken". The last case ends with success and prints valid JSON that
    // still lacks what a status needs.
    const Case cases[] = {
        {"too old",
         {{"exit_code", 2}, {"stderr", "Usage: kiv\nError: No such command 'setup'.\n"}},
         {{"code", "too_old"}, {"message", "This kiv-core has no `kiv setup` yet."}}},
        {"failed",
         {{"exit_code", 1}, {"stderr", "one\n  config is broken\n\n\n"}},
         {{"code", "failed"}, {"message", "`kiv setup status --json` failed: config is broken"}}},
        {"silent failure",
         {{"exit_code", 1}},
         {{"code", "failed"}, {"message", "`kiv setup status --json` failed: no output"}}},
        {"not a status",
         {{"stdout", "{\"protocol\":1,\"features\":{}}"}},
         {{"code", "failed"},
          {"message",
           "`kiv setup status --json` printed something that is not its status object."}}},
    };
    for (const Case& c : cases) {
        steer(c.steer);
        reply = status("en");
        EXPECT_FALSE(reply.ok) << c.name;
        EXPECT_EQ(reply.json(), c.error) << c.name;
    }

    // A language outside the two is the framework's argument error, a text.
    reply = status("de");
    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(reply.json().is_string()) << reply.json();
    EXPECT_NE(reply.json().get<std::string>().find("lang"), std::string::npos);
}

TEST_F(WizardCommands, SetupStatusThatHangsIsStoppedAtItsLimit) {
    start(settings());
    const fs::path checkout = installs.root() / "checkout";
    const fs::path venv = installs.python(checkout / ".venv/bin/python", Probe::hangs);
    const std::optional<wizard::FoundInstall> install =
        wizard::FoundInstall{venv, checkout, InstallKind::Checkout, checkout, "v", false};
    fs::create_directories(checkout);
    wizard::WizardContext context;
    context.home = home();
    // Called directly and not through the dispatcher, so that the test can pass a limit of one
    // second. The interpreter hangs, so the call can end by that limit alone.
    const wizard::SetupStatus got =
        wizard::read_setup_status(install, context, MapEnv(), "en", std::chrono::seconds(1));
    ASSERT_TRUE(std::holds_alternative<wizard::SetupStatusError>(got));
    const auto& error = std::get<wizard::SetupStatusError>(got);
    // A timeout shares the code "failed" with other failures; the message tells them apart and
    // gives the full command line with the interpreter's path.
    EXPECT_EQ(error.code, "failed");
    EXPECT_EQ(error.message, "`" + venv.string() +
                                 " -m kiv_core --lang en setup status --json` did not finish "
                                 "within 1 s.");
}

// --- terminal step ---

class WizardTerminal : public WizardCommands {
protected:
    // Starts the app with a working installation already remembered, so the terminal tests need no
    // discovery. Tests that want another installation call remember() again.
    void SetUp() override {
        start(settings());
        checkout = installs.root() / "checkout";
        venv = installs.python(checkout / ".venv/bin/python", Probe::answers);
        remember({venv, checkout, InstallKind::Checkout, checkout, "kiv-core 0.9.0", false});
    }

    // Starts a terminal command with its output on channel 1 and its end on channel 2, the ids
    // that output() and exits() read. Those two look at the "wizard" window whatever `label` is
    // given here.
    commands_test::Reply run(const std::vector<std::string>& command,
                             const std::string& lang = "en", const std::string& label = "wizard") {
        return app->backend()
            .invoke(label, "wizard_pty_start",
                    json{{"command", command},
                         {"lang", lang},
                         {"cols", 100},
                         {"rows", 30},
                         {"output", channel_ref(1)},
                         {"exit", channel_ref(2)}},
                    true)
            .value();
    }

    // Joins the binary messages in order. The terminal may deliver a line in several pieces, so
    // tests search the joined text and not single messages.
    std::string output() const {
        std::string text;
        for (const ui::Body& b : app->backend().channel_messages("wizard", 1)) {
            if (const auto* bytes = std::get_if<ui::Bytes>(&b)) {
                text.append(bytes->begin(), bytes->end());
            }
        }
        return text;
    }

    // Messages about a command's end are JSON texts, one for each ended command, and they add up
    // over the whole test.
    std::vector<json> exits() const {
        std::vector<json> out;
        for (const ui::Body& b : app->backend().channel_messages("wizard", 2)) {
            if (const auto* t = std::get_if<std::string>(&b)) {
                out.push_back(json::parse(*t));
            }
        }
        return out;
    }

    // The fake's report of what it was given.
    json report() const {
        const std::string text = output();
        const std::size_t at = text.find("interactive: ");
        if (at == std::string::npos) {
            return nullptr;
        }
        const std::size_t end = text.find('\n', at);
        // "interactive: " is 13 characters long, so the JSON starts at `at + 13`. Without a
        // newline yet, `end` is npos and substr() takes the rest. Half a report then parses to a
        // discarded value instead of throwing, so is_object() is false and a test can poll until
        // the report is complete.
        return json::parse(text.substr(at + 13, end - at - 13), nullptr, false);
    }

    fs::path checkout;
    fs::path venv;
};

TEST_F(WizardTerminal, RunsTheCommandAndReportsItsEnd) {
    auto reply = run({"interactive", "exit", "3"}, "tr");
    ASSERT_TRUE(reply.ok) << commands_test::body_text(reply);
    ASSERT_TRUE(test::wait_until([&] { return !exits().empty(); }));
    EXPECT_EQ(exits(), (std::vector<json>{{{"success", false}, {"code", 3}, {"signal", nullptr}}}));
    const json r = report();
    ASSERT_TRUE(r.is_object()) << output();
    // The fake lists what follows `interactive`, so the subcommand itself is not among the
    // arguments.
    EXPECT_EQ(r["args"], (json{"exit", "3"}));
    EXPECT_EQ(r["lang"], "tr");
    EXPECT_EQ(r["tty"], true);
    EXPECT_EQ(r["cwd"], checkout.string());
    EXPECT_EQ(r["env"]["KIV_HOME"], checkout.string());
    EXPECT_EQ(r["env"]["TERM"], "xterm-256color");
    // The wizard's language is "tr" here but LANG stays the same: the language reaches the command
    // separately from the locale.
    EXPECT_EQ(r["env"]["LANG"], "en_US.UTF-8");
    EXPECT_EQ(r["env"].count("NO_COLOR"), 0u);
    // Waits again because the end message on the channel and the log line are separate steps, and
    // the first may be seen before the second.
    ASSERT_TRUE(test::wait_until([&] { return wizard_lines().size() == 2; }));
    EXPECT_EQ(wizard_lines(),
              (std::vector<std::string>{
                  "setup wizard: terminal runs `kiv interactive exit 3`",
                  "setup wizard: terminal `kiv interactive exit 3` ended (success: false)"}));
}

TEST_F(WizardTerminal, OneCommandAtATime) {
    ASSERT_TRUE(run({"interactive", "ask"}).ok);
    // The prompt shows that the first command is running and waiting for input, so the second
    // start is certain to meet a live session.
    ASSERT_TRUE(test::wait_until([&] { return output().find("name? ") != std::string::npos; }));
    auto second = run({"interactive", "exit", "0"});
    EXPECT_EQ(rejection(second), "A command is still running in this window.");

    // Typing goes to the wizard's session through pty_write.
    const std::string typed = "Ada\r";
    // The body is the raw typed bytes without a session id; the calling window's label picks the
    // session.
    auto written =
        app->backend().invoke("wizard", "pty_write", ui::Bytes(typed.begin(), typed.end()), true);
    ASSERT_TRUE(written && written->ok);
    ASSERT_TRUE(test::wait_until([&] { return !exits().empty(); }));
    EXPECT_NE(output().find("hello Ada"), std::string::npos) << output();
    EXPECT_EQ(exits()[0]["success"], true);

    // The ended session is replaced by the next start.
    ASSERT_TRUE(run({"interactive", "exit", "0"}).ok);
    // Both commands report on channel 2, so the second end makes the count 2.
    ASSERT_TRUE(test::wait_until([&] { return exits().size() == 2; }));
}

TEST_F(WizardTerminal, RefusalsBeforeAnythingStarts) {
    // The command and the language are checked while a valid installation is remembered, so these
    // refusals cannot come from a missing one. The installation is taken away after that.
    EXPECT_EQ(rejection(run({"Interactive"})), "\"Interactive\" is not a kiv command.");
    EXPECT_EQ(rejection(run({})), "No command to run.");
    EXPECT_EQ(rejection(run({"interactive", "a\nb"})),
              "\"a\\nb\" cannot be part of a kiv command.");
    EXPECT_EQ(rejection(run(std::vector<std::string>(17, "a"))), "That command is too long.");
    auto bad_lang = run({"interactive"}, "de");
    EXPECT_FALSE(bad_lang.ok);
    EXPECT_NE(rejection(bad_lang).find("lang"), std::string::npos);
    app->wizard->found.lock()->reset();
    EXPECT_EQ(rejection(run({"interactive"})), "kiv is not installed yet.");
    // An installation that is remembered but whose interpreter is gone from the disk gets its own
    // message, which names the path.
    remember({installs.root() / "missing/python", checkout, InstallKind::Checkout, checkout, "v",
              false});
    EXPECT_EQ(rejection(run({"interactive"})),
              "kiv's Python does not exist: " + (installs.root() / "missing/python").string());
    // No end message and no session under the window's label: a refused start leaves nothing
    // behind that would block the next one.
    EXPECT_TRUE(app->backend().channel_messages("wizard", 2).empty());
    EXPECT_EQ(app->chats->sessions.lock()->count("wizard"), 0u);
}

TEST_F(WizardTerminal, AMissingHomeRunsInTheUserHome) {
    // This folder is not created. The child then starts in the user's home, since it needs an
    // existing folder, while KIV_HOME still names the missing one.
    const fs::path gone = installs.root() / "gone";
    remember({venv, gone, InstallKind::UvTool, gone, "kiv-core 0.9.0", false});
    ASSERT_TRUE(run({"interactive"}).ok);
    ASSERT_TRUE(test::wait_until([&] { return !exits().empty(); }));
    const json r = report();
    ASSERT_TRUE(r.is_object()) << output();
    EXPECT_EQ(r["cwd"], home().string());
    EXPECT_EQ(r["env"]["KIV_HOME"], gone.string());
}

TEST_F(WizardTerminal, ClosingTheWizardStopsTheCommandAndLogsItsEnd) {
    ASSERT_TRUE(run({"interactive", "hold"}).ok);
    // Once the report is complete the child is known to be up, so what follows stops a running
    // command and not one that is still starting.
    ASSERT_TRUE(test::wait_until([&] { return report().is_object(); }));
    // What the wizard window's going away does to its session.
    chat::close_and_stop_session(chat::remove_session(*app->chats, "wizard"));
    // The session is already out of the app's list here, yet its end must still be logged, and as
    // a failure because the command was stopped.
    ASSERT_TRUE(test::wait_until([&] { return wizard_lines().size() == 2; }));
    EXPECT_EQ(wizard_lines()[1],
              "setup wizard: terminal `kiv interactive hold` ended (success: false)");
}

// --- permissions ---

class FixedPrivacy final : public platform::Privacy {
public:
    explicit FixedPrivacy(std::int64_t status) : status_(status) {}
    // Gives the same state for the camera and the microphone, so a test picks one answer for both.
    std::int64_t media_authorization_status(platform::MediaType) override { return status_; }
    void request_media_access(platform::MediaType,
                              platform::UniqueFunction<void(bool)> done) override {
        // Counts the prompts so that a test can show there were none. The counter is atomic, so it
        // stays right whichever thread asks.
        ++requests;
        done(false);
    }
    bool is_app_bundle() override { return false; }
    void notification_settings(platform::UniqueFunction<void(std::int64_t)> done) override {
        done(2);
    }
    void request_notification_authorization(std::int64_t,
                                            platform::UniqueFunction<void(bool)>) override {}
    base::Status open_settings_pane(const std::string&) override { return {}; }
    std::atomic<int> requests{0};

private:
    std::int64_t status_;
};

TEST_F(WizardCommands, PermissionAnswersTheAccessWord) {
    // The test keeps its own reference to read the prompt count after the app has been given the
    // service.
    auto privacy = std::make_shared<FixedPrivacy>(platform::media_authorization::denied);
    start(settings(), {}, privacy);
    auto ask = [&](const json& args) {
        return app->call("wizard", "wizard_permission", args);
    };
    EXPECT_EQ(ask({{"permission", "camera"}, {"request", true}}).json(), "denied");
    // A permission may arrive as a plain word or as an object with the word as its key and null as
    // its value; both forms must be understood.
    EXPECT_EQ(ask({{"permission", {{"microphone", nullptr}}}, {"request", false}}).json(),
              "denied");
    // Outside an app bundle notifications cannot be had.
    EXPECT_EQ(ask({{"permission", "notifications"}, {"request", true}}).json(), "unsupported");
    EXPECT_EQ(privacy->requests.load(), 0) << "a decided state shows no prompt";
    const auto lines = wizard_lines();
    // Three questions give two lines: the microphone was asked about with `request` false, which
    // just reads the state and is not logged.
    EXPECT_EQ(lines,
              (std::vector<std::string>{"setup wizard: asked for Camera: Denied",
                                        "setup wizard: asked for Notifications: Unsupported"}));
    // An unknown permission and a missing `request` are both refused as bad arguments, not
    // answered with an access word.
    EXPECT_FALSE(ask({{"permission", "location"}, {"request", true}}).ok);
    EXPECT_FALSE(ask({{"permission", "camera"}}).ok);
}

} // namespace
} // namespace kiv::wizard_test
