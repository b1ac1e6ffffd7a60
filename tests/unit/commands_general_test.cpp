// The general and hub commands through the dispatcher: what they change,
// what they answer, and that the six state changers emit a snapshot before
// they answer (also when they fail) while no other command emits.

#include <gtest/gtest.h>

#include "commands/dispatcher.h"
#include "commands/general_commands.h"
#include "commands/reply.h"
#include "commands_fixture.h"
#include "core/snapshot_json.h"
#include "hub/launch_spec.h"

namespace kiv::commands_test {
namespace {

const std::vector<std::string> event_then_reply = {"event", "reply"};
const std::vector<std::string> reply_only = {"reply"};

class General : public ::testing::Test {
protected:
    void SetUp() override {
        app.listen("settings");
        app.listen("panel");
    }

    // What reached the settings page since the last look.
    std::vector<std::string> stream() {
        EXPECT_TRUE(app.backend().settle());
        std::vector<std::string> all = app.page_stream("settings");
        std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
        seen_ = all.size();
        return fresh;
    }

    CommandsApp app;

private:
    std::size_t seen_ = 1; // the listen call's own answer
};

TEST_F(General, SleepModeIsAppliedEveryTimeButSavedOnlyOnAChange) {
    // The saved mode again: applied, emitted, nothing written.
    Reply same = app.call("settings", "set_sleep_mode", json{{"mode", "keep_awake_on_ac"}});
    ASSERT_TRUE(same.ok) << body_text(same);
    EXPECT_EQ(stream(), event_then_reply);
    EXPECT_EQ(same.json()["sleep"]["wanted"], "keep_awake_on_ac");
    EXPECT_EQ(app.settings_file(), "");
    EXPECT_FALSE(app.power->take_calls().empty());

    Reply changed = app.call("settings", "set_sleep_mode", json{{"mode", "normal"}});
    ASSERT_TRUE(changed.ok);
    EXPECT_EQ(stream(), event_then_reply);
    EXPECT_EQ(changed.json()["sleep"]["wanted"], "normal");
    EXPECT_NE(app.settings_file().find("\"sleep_mode\": \"normal\""), std::string::npos);
    EXPECT_EQ(app.core->settings.lock()->sleep_mode, core::SleepMode::normal);
}

TEST_F(General, UpdateSwitchIsSavedAndLoggedOnlyOnAChange) {
    ASSERT_TRUE(app.call("settings", "set_check_updates", json{{"on", true}}).ok);
    EXPECT_EQ(stream(), event_then_reply);
    EXPECT_EQ(app.settings_file(), "");
    EXPECT_TRUE(app.log().empty());

    Reply off = app.call("settings", "set_check_updates", json{{"on", false}});
    ASSERT_TRUE(off.ok);
    EXPECT_EQ(stream(), event_then_reply);
    EXPECT_EQ(off.json()["updates"]["check"], false);
    EXPECT_EQ(app.log(), std::vector<std::string>{"update check: off"});
    EXPECT_NE(app.settings_file().find("\"check_updates\": false"), std::string::npos);
}

TEST_F(General, LaunchAtLoginEmitsAndThenRejectsWithTheReason) {
    // The test program is no installed copy of kiv.
    Reply reply = app.call("settings", "set_launch_at_login", json{{"enabled", true}});
    EXPECT_EQ(stream(), event_then_reply);
    EXPECT_TRUE(rejection(reply).starts_with("Launch at login needs kiv installed"))
        << body_text(reply);
    EXPECT_TRUE(app.login_items->calls().empty());

    // Switching off needs no location check.
    app.login_items->current = platform::login_item_status::enabled;
    Reply off = app.call("panel", "set_launch_at_login", json{{"enabled", false}});
    ASSERT_TRUE(off.ok) << body_text(off);
    EXPECT_EQ(off.json()["login"]["status"], "not_registered");
    EXPECT_EQ(app.login_items->calls(), std::vector<std::string>{"unregister"});
}

TEST_F(General, HubCommandsEmitBeforeTheyAnswerWhateverTheOutcome) {
    // The switch: a reply of snapshot and message.
    Reply run = app.call("panel", "set_run_hub", json{{"on", true}, {"extra", 1}});
    ASSERT_TRUE(run.ok) << body_text(run);
    EXPECT_EQ(stream(), std::vector<std::string>{"event"}); // the reply went to the panel
    // The hidden panel hears of it only when it is shown.
    EXPECT_EQ(app.page_stream("panel"), (std::vector<std::string>{"reply", "reply"}));
    const std::string text = body_text(run);
    EXPECT_TRUE(text.starts_with("{\"snapshot\":{\"version\":\"1.2.3\"")) << text;
    EXPECT_TRUE(text.ends_with(",\"message\":null}")) << text;
    EXPECT_TRUE(run.json()["snapshot"]["hub"]["switch_on"]);
    EXPECT_TRUE(app.core->settings.lock()->run_hub);

    // Empty hub settings are saved, and then refused for want of Python.
    Reply saved = app.call("settings", "save_hub_settings", json{{"hub", json::object()}});
    EXPECT_EQ(stream(), event_then_reply);
    EXPECT_FALSE(rejection(saved).empty());
    EXPECT_NE(app.settings_file().find("\"hub\": {"), std::string::npos);

    // The lock request without a hub: the request's own text.
    const std::uint64_t emitted = shell::snapshots_emitted();
    Reply lock = app.call("settings", "lock_guard");
    // Emitted, but equal to what the page has: no second event of it.
    EXPECT_EQ(shell::snapshots_emitted(), emitted + 1);
    EXPECT_EQ(stream(), reply_only);
    EXPECT_EQ(rejection(lock), "the hub's configuration is not resolved yet");
}

TEST_F(General, HubSettingsFormIsReadStrictlyBeforeAnythingIsSaved) {
    for (const json& hub :
         {json{{"port", 70000}}, json{{"port", 80.0}}, json{{"env", {{"A", 1}}}},
          json{{"env", nullptr}}, json{{"python", 3}}, json("python"), json(nullptr)}) {
        Reply reply = app.call("settings", "save_hub_settings", json{{"hub", hub}});
        EXPECT_TRUE(
            rejection(reply).starts_with("invalid args `hub` for command `save_hub_settings`"))
            << hub;
    }
    EXPECT_EQ(stream(), (std::vector<std::string>(7, "reply")));
    EXPECT_EQ(app.settings_file(), "");

    // Known keys kept as given (an empty path stays a path), unknown ones
    // ignored; the interpreter "" is refused after the save.
    Reply reply = app.call("settings", "save_hub_settings",
                           json{{"hub",
                                 {{"python", ""},
                                  {"kiv_home", "/k"},
                                  {"port", 8123},
                                  {"env", {{"B", "2"}, {"A", "1"}}},
                                  {"colour", "red"}}}});
    EXPECT_FALSE(reply.ok);
    const core::HubSettings saved = app.core->settings.lock()->hub;
    EXPECT_EQ(saved.python, std::optional<core::fs::path>(""));
    EXPECT_EQ(saved.kiv_home, std::optional<core::fs::path>("/k"));
    EXPECT_EQ(saved.data_dir, std::nullopt);
    EXPECT_EQ(saved.port, std::optional<std::uint16_t>(8123));
    EXPECT_EQ(saved.env, (std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}}));
}

TEST_F(General, OnlyTheStateChangersEmit) {
    ASSERT_TRUE(app.call("settings", "snapshot").ok);
    ASSERT_TRUE(app.call("settings", "log_tail").ok);
    ASSERT_TRUE(app.call("panel", "panel_fit", json{{"height", 300}}).ok);
    ASSERT_TRUE(app.call("wizard", "wizard_cancel").ok);
    ASSERT_FALSE(app.call("chat-0", "open_link", json{{"url", "mailto:a@b.c"}}).ok);
    ASSERT_TRUE(app.call("settings", "open_login_items").ok);
    EXPECT_EQ(stream(), (std::vector<std::string>{"reply", "reply", "reply"}));
    // The panel's listen and panel_fit.
    EXPECT_EQ(app.page_stream("panel"), (std::vector<std::string>{"reply", "reply"}));
}

// The page shows what a reply carrying the snapshot held, which may be
// older than the last event it got: the next emission reaches it even when
// equal to that event.
TEST_F(General, AReplyCarryingTheSnapshotLetsTheNextEmissionThrough) {
    shell::emit_snapshot(app.app(), *app.services);
    ASSERT_EQ(stream(), std::vector<std::string>{"event"});
    const std::vector<std::pair<std::string, json>> carrying = {
        {"snapshot", json::object()},
        {"set_sleep_mode", json{{"mode", "normal"}}},
        {"set_check_updates", json{{"on", true}}},
        {"set_run_hub", json{{"on", false}}},
    };
    for (const auto& [command, args] : carrying) {
        SCOPED_TRACE(command);
        ASSERT_TRUE(app.call("settings", command, args).ok);
        ASSERT_EQ(stream().back(), "reply");
        shell::emit_snapshot(app.app(), *app.services);
        EXPECT_EQ(stream(), std::vector<std::string>{"event"});
        shell::emit_snapshot(app.app(), *app.services);
        EXPECT_TRUE(stream().empty());
    }

    // Other replies leave the page's last event standing.
    ASSERT_TRUE(app.call("settings", "log_tail").ok);
    shell::emit_snapshot(app.app(), *app.services);
    EXPECT_EQ(stream(), reply_only);
}

TEST_F(General, SnapshotAnswersTheSnapshotsJsonOrTheWritersError) {
    Reply reply = app.call("settings", "snapshot");
    ASSERT_TRUE(reply.ok);
    std::string expected;
    ASSERT_TRUE(core::serialize_snapshot(core::build_snapshot(*app.core), expected));
    EXPECT_EQ(body_text(reply), expected);

    // A path that is not UTF-8 cannot be written: the change happens all
    // the same, the answer is the writer's error.
    app.core->settings.lock()->hub.python = core::fs::path("/bin/\xff");
    EXPECT_FALSE(rejection(app.call("settings", "snapshot")).empty());
    EXPECT_FALSE(app.call("settings", "set_sleep_mode", json{{"mode", "normal"}}).ok);
    EXPECT_EQ(app.core->settings.lock()->sleep_mode, core::SleepMode::normal);
}

TEST(RunHubReply, TheSnapshotThenTheMessage) {
    test::CoreFixture f;
    auto reply = commands::run_hub_reply_json(core::build_snapshot(*f.core),
                                              std::string("left \"alone\"\n"));
    ASSERT_TRUE(reply);
    const json parsed = json::parse(*reply);
    EXPECT_EQ(parsed["message"], "left \"alone\"\n");
    EXPECT_EQ(parsed["snapshot"]["version"], "1.2.3");
    EXPECT_TRUE(reply->starts_with("{\"snapshot\":{")) << *reply;
}

TEST(PanelFit, ClampsTheHeightAndIgnoresAMissingPanel) {
    CommandsApp app;
    auto size = [&] {
        return app.backend().window("panel")->size;
    };
    const std::pair<double, std::uint32_t> cases[] = {{40, 80}, {2000, 900}, {512, 512}};
    for (auto [asked, got] : cases) {
        EXPECT_EQ(app.call("panel", "panel_fit", json{{"height", asked}}).json(), nullptr);
        EXPECT_EQ(size(), (ui::PhysicalSize{320, got})) << asked;
    }
    // A failed resize is ignored too.
    app.backend().fail_next(platform::headless::Op::set_window_size, "no");
    EXPECT_EQ(app.call("panel", "panel_fit", json{{"height", 100}}).json(), nullptr);

    CommandsApp::Options options;
    options.panel = false;
    options.pages = {"settings"};
    CommandsApp bare(options);
    commands::fit_panel(bare.app(), *bare.services, 300); // nothing to size, nothing fails
    EXPECT_FALSE(bare.backend().window("panel"));
}

TEST(OpenLink, OpensTheSerialisedAddressAndRefusesEverythingElse) {
    CommandsApp app;
    EXPECT_EQ(app.call("chat-0", "open_link", json{{"url", "HTTP://EXAMPLE.COM"}}).json(), nullptr);
    EXPECT_EQ(app.call("wizard", "open_link", json{{"url", "https://a.b/c d?x=1#y"}}).json(),
              nullptr);
    EXPECT_EQ(app.backend().opened(),
              (std::vector<std::string>{"url:http://example.com/", "url:https://a.b/c%20d?x=1#y"}));
    for (const char* url : {"mailto:a@b.c", "file:///etc/passwd", "not a url", "http://",
                            "javascript:alert(1)", ""}) {
        EXPECT_EQ(rejection(app.call("chat-0", "open_link", json{{"url", url}})),
                  std::string("Only http and https links are opened, not ") + url);
    }
    app.backend().fail_next(platform::headless::Op::open_url, "no browser");
    EXPECT_EQ(rejection(app.call("chat-0", "open_link", json{{"url", "https://kiv.example"}})),
              "no browser");
    EXPECT_EQ(app.backend().opened().size(), 2u);
}

TEST(WindowAndQuitCommands, OpenersAndTheWizardsCancelAnswerNull) {
    CommandsApp app;
    EXPECT_EQ(app.call("settings", "open_log").json(), nullptr);
    EXPECT_EQ(app.log().at(0), "log opened");
    EXPECT_EQ(app.backend().opened().back(), "path:" + app.core->logger->path().string());

    EXPECT_EQ(app.call("panel", "open_login_items").json(), nullptr);
    EXPECT_EQ(app.login_items->calls(), std::vector<std::string>{"open"});

    EXPECT_EQ(app.call("wizard", "wizard_cancel").json(), nullptr); // no step runs
    auto flag = std::make_shared<std::atomic<bool>>(false);
    *app.wizard->running.lock() = flag;
    EXPECT_EQ(app.call("wizard", "wizard_cancel").json(), nullptr);
    EXPECT_TRUE(flag->load());

    EXPECT_EQ(app.call("panel", "new_chat").json(), nullptr);
    EXPECT_EQ(app.call("panel", "panel_hide").json(), nullptr);
    EXPECT_TRUE(app.backend().window("chat-1"));
}

TEST(WindowAndQuitCommands, QuitAnswersAndTheAppQuits) {
    CommandsApp app;
    EXPECT_EQ(app.call("panel", "quit").json(), nullptr);
    EXPECT_EQ(app.run->wait_exit(), std::optional<int>(0));
    EXPECT_EQ(app.log().back(), "kiv quit; normal sleep restored");
}

TEST(ChatAndWizardCommands, AnswerBeforeAnythingIsInstalled) {
    CommandsApp app;
    const json channel{{"__kiv_channel", 7}};
    const json terminal{{"cols", 80}, {"rows", 24}, {"output", channel}, {"exit", channel}};
    json start = terminal;
    start["command"] = {"kiv", "setup"};
    start["lang"] = "tr";
    // Nothing was discovered yet: the terminal and the status refuse (the
    // status alone with an object).
    EXPECT_EQ(rejection(app.call("wizard", "wizard_pty_start", start)),
              "kiv is not installed yet.");
    Reply status = app.call("wizard", "wizard_status", json{{"lang", "en"}});
    ASSERT_FALSE(status.ok);
    EXPECT_EQ(status.json(), (json{{"code", "no_kiv"}, {"message", "kiv is not installed yet."}}));

    // A resize of a session that has ended changes nothing.
    auto ended = std::make_shared<chat::PtySession>();
    ended->set_exit(chat::PtyExit{true, 0, std::nullopt});
    (*app.chats->sessions.lock())["chat-0"] = ended;
    EXPECT_EQ(app.call("chat-0", "pty_resize", json{{"cols", 100}, {"rows", 30}}).json(), nullptr);

    // The permission query works without its wizard: no privacy service
    // here, so the system has no such permission.
    EXPECT_EQ(
        app.call("wizard", "wizard_permission", json{{"permission", "camera"}, {"request", false}})
            .json(),
        "unsupported");
}

} // namespace
} // namespace kiv::commands_test
