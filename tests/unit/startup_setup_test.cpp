// The setup step's trace per kind of start: what it logs and in which
// order, what it registers, which files it leaves, and which failures it
// survives.

#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/types.h>

#include "core/runtime_state.h"
#include "core/settings.h"
#include "hub/probe.h"
#include "shell/panel.h"
#include "shell/tray_menu.h"
#include "startup_fixture.h"
#include "support/wait.h"
#include "update/updates.h"
#include "wizard/wizard_state.h"

namespace kiv::startup_test {
namespace {

using platform::headless::Op;

// The exact order a start without failures records. Tests compare the whole vector, so moving,
// adding or dropping a step in the setup fails them. The wizard is left out because it opens only
// on a first run, and with_wizard() adds it for those tests.
const std::vector<std::string> full_trace = {
    "activation policy",
    "signal handlers",
    "state Core",
    "state Chats",
    "state Updates",
    "state Wizard",
    "tray",
    "state TrayMenu",
    "state PanelState",
    "panel",
    "snapshot",
    "thread kiv-app-signals",
    "thread kiv-app-ticker",
    "thread kiv-app-hub",
    "thread kiv-app-updates",
};

// The wizard goes at the very end because a first run opens it after the last thread has started.
// The trace is taken by value, so the caller's list is not changed.
std::vector<std::string> with_wizard(std::vector<std::string> trace) {
    trace.push_back("wizard");
    return trace;
}

// Keeps the order in which the backend lists its windows, so comparisons with the result check
// order as well as presence.
std::vector<std::string> labels(HeadlessBackend& backend) {
    std::vector<std::string> out;
    for (const auto& w : backend.windows()) {
        out.push_back(w.options.label);
    }
    return out;
}

// A file that does not parse fails the test here, but the test goes on with defaults. A caller
// that expects defaults therefore learns of a broken file from this check, not from its own
// comparison.
core::Settings read_settings(const fs::path& path) {
    auto parsed = core::parse_settings(test::read_text(path));
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
    return parsed ? *parsed : core::Settings{};
}

TEST(StartTrace, FreshStartWithDefaultFolders) {
    StartWorld w;
    // Set before the start, because the setup step asks for the login item status while it
    // assembles the Core. The answer is looked for in core->login further down.
    w.login_items->answer = platform::login_item_status::enabled;
    // Fatal on purpose: the checks below dereference the services and the Core, which need a start
    // that succeeded.
    ASSERT_TRUE(w.start()) << w.start_error;

    // The log begins with the start line.
    const auto log = w.log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), w.started_line());
    EXPECT_EQ(w.log_path(), w.default_logs() / "app.log");

    // Everything registered and started in its order, the wizard last.
    EXPECT_EQ(w.steps.lines(), with_wizard(full_trace));
    // The thread journal holds the bare names, while the step trace holds the same four with
    // "thread " in front. The order has to agree in both.
    EXPECT_EQ(w.threads.lines(), (std::vector<std::string>{"kiv-app-signals", "kiv-app-ticker",
                                                           "kiv-app-hub", "kiv-app-updates"}));
    EXPECT_NE(w.services->chats, nullptr);
    EXPECT_NE(w.services->updates, nullptr);
    EXPECT_NE(w.services->wizard, nullptr);
    EXPECT_NE(w.services->tray, nullptr);
    EXPECT_NE(w.services->panel, nullptr);
    EXPECT_NE(w.services->login_items, nullptr);

    // The Core as the step assembled it.
    auto core = w.core();
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(core->data_dir, w.default_data());
    EXPECT_EQ(core->log_dir, w.default_logs());
    EXPECT_EQ(core->version, "1.2.3");
    // Sixteen characters, none of them outside 0-9 and a-f. Upper-case hex digits would fail the
    // second check too.
    EXPECT_EQ(core->instance_id.size(), 16u);
    EXPECT_EQ(core->instance_id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // True only when loading found no settings file at all. A taken-over file or a broken one
    // makes it false, as later tests show.
    EXPECT_TRUE(core->settings_missing);
    EXPECT_EQ(core->login.copy().status, core::LoginStatus::enabled);
    EXPECT_EQ(w.services->chats->chat_json_path, w.default_data() / "chat.json");

    // settings.json written with the defaults on the first start.
    EXPECT_EQ(read_settings(w.default_data() / "settings.json"), core::Settings{});

    // No Dock icon, the hidden panel, the wizard, and the tray already
    // showing the first snapshot.
    ASSERT_FALSE(w.backend().activation_policies().empty());
    // Only the first recorded policy is compared, so the app has to begin without a Dock icon
    // whatever is set afterwards.
    EXPECT_EQ(w.backend().activation_policies().front(), ui::ActivationPolicy::accessory);
    EXPECT_EQ(labels(w.backend()), (std::vector<std::string>{"panel", "wizard"}));
    EXPECT_FALSE(w.backend().window("panel")->visible);
    auto tray = w.backend().tray(shell::tray_id);
    ASSERT_TRUE(tray);
    // With a panel available the left click is kept free of the menu.
    // NoPanelLeavesTheTrayMenuOnTheLeftClick covers the opposite case.
    EXPECT_FALSE(tray->spec.menu_on_left_click);
    // The first snapshot reaches the tray through the main thread's queue,
    // after the setup step has returned.
    EXPECT_TRUE(kiv::test::wait_until([&] {
        // The tray is fetched again on each poll, since the tooltip changes while the test waits.
        // rfind with position 0 can only match at the start, which makes it a prefix test; the
        // same idiom recurs below.
        auto now = w.backend().tray(shell::tray_id);
        return now && now->spec.tooltip.rfind("kiv · ", 0) == 0;
    })) << w.backend().tray(shell::tray_id)->spec.tooltip;
}

// An app home that is set but empty must not switch off the take-over as a real one does. The old
// sleep mode arriving in the live settings shows that the default folders and the predecessor's
// files were both used.
TEST(StartTrace, EmptyAppHomeCountsAsUnset) {
    StartWorld w;
    w.use_app_home("");
    write_file(w.melnor_settings(), R"({"sleep_mode": "normal"})");
    ASSERT_TRUE(w.start()) << w.start_error;
    EXPECT_EQ(w.core()->data_dir, w.default_data());
    EXPECT_TRUE(w.log_has_in_order(
        {w.started_line(), "Melnor's settings taken over from " + w.melnor_settings().string()}));
    EXPECT_EQ(w.core()->settings.copy().sleep_mode, core::SleepMode::normal);
}

// Both old files are present and usable, so with the default folders they would be taken over.
// Only the app home keeps them from being read, and with it the start has to stay inside that
// folder.
TEST(StartTrace, AppHomeKeepsEverythingThereAndLeavesThePredecessorsAlone) {
    StartWorld w;
    const fs::path custom = w.dir / "custom";
    w.use_app_home(custom);
    write_file(w.melnor_settings(), R"({"sleep_mode": "normal", "run_hub": true})");
    write_file(w.desktop_settings(), R"({"kiv_home": "/k"})");
    ASSERT_TRUE(w.start()) << w.start_error;

    EXPECT_EQ(w.core()->data_dir, custom);
    EXPECT_EQ(w.log_path(), custom / "logs" / "app.log");
    EXPECT_TRUE(fs::exists(custom / "logs" / "app.log"));
    EXPECT_FALSE(w.log_contains_prefix("Melnor's settings"));
    EXPECT_FALSE(w.log_contains_prefix("kiv Desktop's folder"));
    EXPECT_FALSE(fs::exists(custom / "chat.json"));
    // Still the defaults, although the old file asks for sleep mode normal and the hub switched
    // on.
    EXPECT_EQ(read_settings(custom / "settings.json"), core::Settings{});
    // The default data folder must not even be created as a side effect.
    EXPECT_FALSE(fs::exists(w.default_data()));
    EXPECT_EQ(w.steps.lines(), with_wizard(full_trace));
}

TEST(StartTrace, TakenOverFilesComeInAfterTheHubLinesAndTheWizardStillOpens) {
    StartWorld w;
    // The old app had the switch on but no hub settings: the switch is
    // taken over, the hub cannot start.
    write_file(w.melnor_settings(), R"({"sleep_mode": "normal", "run_hub": true})");
    write_file(w.desktop_settings(), R"({"kiv_home": "/k", "python": "/k/py", "theme": "dark"})");
    ASSERT_TRUE(w.start()) << w.start_error;

    // The take-over has to happen before the settings are loaded, because the hub line already
    // rests on the switch it brought in. Its messages are held back and logged only after that
    // line, so log order here is not execution order.
    EXPECT_TRUE(w.log_has_in_order({
        w.started_line(),
        "run the hub: on (saved setting)",
        "Melnor's settings taken over from " + w.melnor_settings().string(),
        "kiv Desktop's folder taken over from " + w.desktop_settings().string(),
        "setup wizard opened",
    }));
    // The taken-over settings are in force, and complete on disk.
    const core::Settings live = w.core()->settings.copy();
    EXPECT_EQ(live.sleep_mode, core::SleepMode::normal);
    EXPECT_TRUE(live.run_hub);
    // The old file named two settings, but the new one must hold them all. Comparing the parsed
    // file with the live copy shows that disk and memory agree.
    EXPECT_EQ(read_settings(w.default_data() / "settings.json"), live);
    // The theme in the old desktop file has no counterpart here; the folder and the interpreter
    // are what is carried over.
    const core::ChatSettings chat = core::read_chat_settings(w.default_data() / "chat.json");
    EXPECT_EQ(chat.kiv_home, fs::path("/k"));
    EXPECT_EQ(chat.python, fs::path("/k/py"));
    // settings.json existed once the take-over ran, yet this is a first run.
    EXPECT_FALSE(w.core()->settings_missing);
    // The wizard opens although settings_missing is false, so that flag alone cannot decide
    // whether this is a first run.
    EXPECT_EQ(w.steps.lines(), with_wizard(full_trace));
}

TEST(StartTrace, ExistingFilesAreUsedAsTheyAre) {
    StartWorld w;
    const fs::path settings = w.default_data() / "settings.json";
    const std::string text = R"({"sleep_mode": "normal", "check_updates": false})";
    write_file(settings, text);
    // The old file names a different mode from the one in settings.json, so taking it over by
    // mistake would show in the sleep mode checked below.
    write_file(w.melnor_settings(), R"({"sleep_mode": "keep_awake_lid_closed"})");
    ASSERT_TRUE(w.start()) << w.start_error;

    EXPECT_EQ(w.core()->settings.copy().sleep_mode, core::SleepMode::normal);
    EXPECT_FALSE(w.core()->settings.copy().check_updates);
    EXPECT_FALSE(w.core()->settings_missing);
    EXPECT_FALSE(w.log_contains_prefix("Melnor's settings"));
    // Not saved again: the file is byte for byte what the user had.
    EXPECT_EQ(test::read_text(settings), text);
    // No first run: no wizard.
    EXPECT_EQ(w.steps.lines(), full_trace);
    EXPECT_EQ(labels(w.backend()), (std::vector<std::string>{"panel"}));
}

TEST(StartTrace, BrokenFilesAreMovedAsideAndReportedAfterTheStartLine) {
    StartWorld w;
    const fs::path settings = w.default_data() / "settings.json";
    const fs::path state = w.default_data() / "state.json";
    // The two files are broken in different ways. "{" ends too early, while "[]" is well-formed
    // JSON but not an object; both are reported as not valid JSON and moved aside.
    write_file(settings, "{");
    write_file(state, "[]");
    ASSERT_TRUE(w.start()) << w.start_error;

    const auto log = w.log();
    // Guards the indexing of log[0] to log[2] below.
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0], w.started_line());
    // The parser's own words stand between the brackets, so the line is checked in two pieces, the
    // text before them and the text after them.
    EXPECT_EQ(log[1].rfind(settings.string() + " was not valid JSON (", 0), 0u) << log[1];
    EXPECT_NE(log[1].find("); moved to " + settings.string() + ".bad and using defaults"),
              std::string::npos)
        << log[1];
    EXPECT_EQ(log[2].rfind(state.string() + " was not valid JSON (", 0), 0u) << log[2];
    // The suffix is added to the full name, giving settings.json.bad, and the content has to
    // survive the move unchanged.
    EXPECT_EQ(test::read_text(settings.string() + ".bad"), "{");
    EXPECT_EQ(test::read_text(state.string() + ".bad"), "[]");
    EXPECT_EQ(w.core()->settings.copy(), core::Settings{});
    // The file existed: neither a first run nor a save.
    EXPECT_FALSE(w.core()->settings_missing);
    EXPECT_EQ(w.steps.lines(), full_trace);
}

TEST(StartTrace, UnreadableSettingsAreKeptAsideWhileAnUnreadableStateStays) {
    StartWorld w;
    const fs::path settings = w.default_data() / "settings.json";
    const fs::path state = w.default_data() / "state.json";
    // The byte E9 is an accented e in Latin-1. In UTF-8 it opens a three-byte sequence, and the
    // quote after it cannot continue one, so the file fails as text before JSON is considered.
    const std::string latin1 = "{\"sleep_mode\": \"normal\", \"hub\": {\"path\": \"caf\xe9\"}}";
    write_file(settings, latin1);
    fs::create_directories(state); // a folder where the file belongs
    ASSERT_TRUE(w.start()) << w.start_error;

    const auto log = w.log();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[1], settings.string() +
                          " could not be read: stream did not contain valid UTF-8; moved to " +
                          settings.string() + ".bad and using defaults");
    EXPECT_EQ(log[2].rfind(state.string() + " could not be read: ", 0), 0u) << log[2];
    // The user's bytes survive where the next save cannot reach them.
    EXPECT_EQ(test::read_text(settings.string() + ".bad"), latin1);
    // Unlike the settings, an unreadable state is only reported. The folder has to be still there
    // under its own name, not renamed to .bad.
    EXPECT_TRUE(fs::is_directory(state));
}

TEST(StartTrace, SleepLeftDisabledByThePreviousRunIsReset) {
    StartWorld w;
    write_file(w.default_data() / "settings.json", R"({"sleep_mode": "keep_awake_on_ac"})");
    // lid_engaged true is the record that the previous run turned system sleep off and ended
    // without turning it back on.
    write_file(w.default_data() / "state.json", R"({"lid_engaged": true, "hub_pid": null})");
    ASSERT_TRUE(w.start()) << w.start_error;

    const auto log = w.log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[1], "the previous run left sleep disabled (pmset disablesleep 1); resetting it");
    // The command is searched for anywhere among the recorded calls, since the start may make
    // other power calls around it.
    const auto calls = w.power->take_calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "disablesleep 0"), calls.end());
    // The flag has to be cleared both in memory and in state.json. If the file kept it, the next
    // start would report and reset the same thing again.
    EXPECT_FALSE(w.core()->power.lock()->lid_engaged);
    auto saved = core::parse_runtime_state(test::read_text(w.default_data() / "state.json"));
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->lid_engaged);
}

// The import maps four values: the first program argument becomes python, the working directory
// kiv_home, KIV_DATA_DIR data_dir, and PATH path. The test below spells out the result.
const char* agent_plist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>Label</key><string>com.kiv.hub</string>
<key>ProgramArguments</key><array><string>/k/.venv/bin/python</string><string>-m</string><string>kiv_core</string><string>hub</string><string>run</string></array>
<key>WorkingDirectory</key><string>/k</string>
<key>EnvironmentVariables</key><dict><key>KIV_DATA_DIR</key><string>/data</string><key>PATH</key><string>/usr/bin</string></dict>
</dict></plist>
)";

TEST(StartTrace, HubSettingsComeFromTheLaunchAgentWhenNoneAreSaved) {
    StartWorld w;
    const fs::path plist = hub::launch_agent_plist_path(w.home);
    write_file(plist, agent_plist);
    // A saved switch without hub settings: the agent fills them in.
    write_file(w.default_data() / "settings.json", R"({"sleep_mode": "normal"})");
    ASSERT_TRUE(w.start()) << w.start_error;

    EXPECT_TRUE(w.log_has_in_order(
        {w.started_line(), "hub settings imported from the launchd agent " + plist.string()}));
    // Starts from an empty HubSettings, so a field the agent does not supply has to stay at its
    // default for the comparison to hold.
    core::HubSettings expected;
    expected.python = "/k/.venv/bin/python";
    expected.kiv_home = "/k";
    expected.data_dir = "/data";
    expected.path = "/usr/bin";
    EXPECT_EQ(w.core()->settings.copy().hub, expected);
    // Saved at once, though settings.json existed.
    EXPECT_EQ(read_settings(w.default_data() / "settings.json").hub, expected);
}

// A saved kiv_home is enough to rule the agent out, even when other hub fields are missing. Values
// from two checkouts are not mixed.
TEST(StartTrace, SavedCheckoutKeepsTheLaunchAgentUnread) {
    StartWorld w;
    write_file(hub::launch_agent_plist_path(w.home), agent_plist);
    write_file(w.default_data() / "settings.json", R"({"hub": {"kiv_home": "/mine"}})");
    ASSERT_TRUE(w.start()) << w.start_error;
    EXPECT_FALSE(w.log_contains_prefix("hub settings imported"));
    EXPECT_EQ(w.core()->settings.copy().hub.kiv_home, fs::path("/mine"));
    // The agent names an interpreter, so a value here would mean that the gap had been filled from
    // it.
    EXPECT_FALSE(w.core()->settings.copy().hub.python);
}

// ---- the hub the previous run left ----

struct LeftHub {
    // Starts a real hub process outside the app and waits until its lock is held and names a pid.
    // Both are needed, as the pid is read from the lock and compared with the app's records.
    LeftHub() {
        child = fake.start_hub_elsewhere();
        EXPECT_TRUE(test::wait_until([&] {
            auto lock = hub::read_hub_lock(fake.lock());
            return lock.held && lock.pid;
        }));
        pid = *hub::read_hub_lock(fake.lock()).pid;
    }

    // A world whose home is the fake's, with the switch saved on and
    // state.json naming `saved_pid`.
    void prepare(StartWorld& w, std::uint32_t saved_pid) {
        w.env["HOME"] = fake.home().string();
        core::Settings settings;
        settings.run_hub = true;
        settings.hub = fake.hub_settings();
        // Both files have to be in place before start(), which reads them during setup. The switch
        // is saved on so that the start wants a hub and has to decide between taking over and
        // starting one.
        ASSERT_TRUE(core::write_settings_file(w.default_data() / "settings.json", settings));
        write_file(w.default_data() / "state.json",
                   nlohmann::json{{"lid_engaged", false}, {"hub_pid", saved_pid}}.dump());
    }

    // Declared before the child, so it is destroyed after it: members go in reverse order of
    // declaration.
    test::FakeAssistant fake;
    std::shared_ptr<platform::posix::Child> child;
    std::uint32_t pid = 0;
};

TEST(StartTrace, HubLeftRunningByThePreviousRunIsTakenOver) {
    // Declared before the world, so the app is torn down first while the hub's folder and process
    // handle still exist.
    LeftHub left;
    StartWorld w;
    // The saved pid equals the one in the lock. That match is what allows the take-over; the next
    // test breaks it.
    left.prepare(w, left.pid);
    ASSERT_TRUE(w.start()) << w.start_error;

    const std::string took_over = "hub: took over the hub an earlier run of the app started (pid " +
                                  std::to_string(left.pid) + ")";
    EXPECT_TRUE(
        w.log_has_in_order({w.started_line(), took_over, "run the hub: on (saved setting)"}));
    // Taking over replaces starting: a second hub must not be launched beside the first.
    EXPECT_FALSE(w.log_contains_prefix("hub: started pid"));
    {
        // The inner block releases the supervisor's lock before the checks go on.
        auto s = w.core()->supervisor.lock();
        ASSERT_TRUE(s->process);
        EXPECT_EQ(s->process->kind, core::HubProcess::Kind::adopted);
        EXPECT_EQ(s->process->pid, left.pid);
        EXPECT_TRUE(s->switch_on);
    }
    // The adopted pid stays in the runtime state, so the app keeps naming this hub as its own.
    EXPECT_EQ(w.core()->runtime.copy().hub_pid, left.pid);
}

TEST(StartTrace, HubHoldingTheLockWithAnotherPidIsNotTakenOver) {
    LeftHub left;
    StartWorld w;
    // The offset guarantees that state.json names a different process from the lock's holder, as
    // if someone else had started that hub.
    left.prepare(w, left.pid + 100000);
    ASSERT_TRUE(w.start()) << w.start_error;

    EXPECT_FALSE(w.log_contains_prefix("hub: took over"));
    EXPECT_TRUE(w.log_has_in_order({w.started_line(), "run the hub: on (saved setting)"}));
    {
        auto s = w.core()->supervisor.lock();
        // The switch is on, yet the supervisor holds no process: the foreign hub is not adopted,
        // and none is started while the lock is taken.
        EXPECT_FALSE(s->process);
    }
    // The lock's holder was left alone.
    EXPECT_EQ(::kill(static_cast<pid_t>(left.pid), 0), 0);
}

// ---- failures ----

TEST(StartFailures, NoTrayEndsTheSetup) {
    StartWorld w;
    // The failure is armed before the setup runs, so it meets the very first attempt to create a
    // tray.
    w.prepare_backend = [](HeadlessBackend& b) {
        b.fail_next(Op::create_tray, "no tray host");
    };
    EXPECT_FALSE(w.start());
    EXPECT_NE(w.start_error.find("no tray host"), std::string::npos) << w.start_error;
    EXPECT_EQ(w.wait_exit(), 1);
    // Nothing after the tray ran.
    const auto steps = w.steps.lines();
    // "snapshot" comes after the tray in full_trace, as do the threads, so its absence and the
    // empty thread journal show that the setup stopped there.
    EXPECT_EQ(std::find(steps.begin(), steps.end(), "snapshot"), steps.end());
    EXPECT_TRUE(w.threads.lines().empty());
}

TEST(StartFailures, NoPanelLeavesTheTrayMenuOnTheLeftClick) {
    StartWorld w;
    w.prepare_backend = [](HeadlessBackend& b) {
        // The failure is used up by the first window, which is the panel. The wizard's window
        // comes later and is created normally, as the last check confirms.
        b.fail_next(Op::create_window, "no window");
    };
    ASSERT_TRUE(w.start()) << w.start_error;
    EXPECT_TRUE(w.log_has_in_order({"the panel could not be created: no window"}));
    // Without a panel a left click would have nothing to show, so the menu takes it over.
    EXPECT_TRUE(w.backend().tray(shell::tray_id)->spec.menu_on_left_click);
    EXPECT_FALSE(w.backend().window("panel"));
    // Everything else still happens.
    EXPECT_EQ(w.threads.size(), 4u);
    EXPECT_TRUE(w.backend().window("wizard"));
}

TEST(StartFailures, SignalsAndThreadsThatCannotStartAreLoggedAndSurvived) {
    StartWorld w;
    w.signal_install_error = "the signal pipe could not be created: no more files";
    // Keyed by thread name; the text is the reason that should end up in the log line for that
    // thread.
    w.thread_errors["kiv-app-ticker"] = "no ticker";
    w.thread_errors["kiv-app-hub"] = "no hub thread";
    ASSERT_TRUE(w.start()) << w.start_error;
    EXPECT_TRUE(w.log_has_in_order({
        "signal handlers could not be installed: the signal pipe could not be created: no more "
        "files",
        "ticker thread could not start: no ticker",
        "hub thread could not start: no hub thread",
        "setup wizard opened",
    }));
    // No signal thread without handlers; the update thread still starts.
    EXPECT_EQ(w.threads.lines(), std::vector<std::string>{"kiv-app-updates"});
}

// Does nothing, but its address differs from SIG_DFL, so the test can tell a handler left in place
// from one that was reset.
void ignore_signal(int) {}

// Handlers without the thread that acts on them would catch a quit signal and leave it unanswered.
// The setup therefore has to restore the defaults, so that such a signal ends the process again.
TEST(StartFailures, SignalThreadThatCannotStartGivesTheSignalsBackTheirDefaults) {
    struct sigaction handler {};
    handler.sa_handler = ignore_signal;
    sigemptyset(&handler.sa_mask);
    // Installs known handlers for the whole process before the start, so that finding SIG_DFL
    // afterwards proves a reset and not merely an untouched signal.
    for (int s : shell::quit_signals()) {
        ASSERT_EQ(::sigaction(s, &handler, nullptr), 0);
    }
    StartWorld w;
    w.thread_errors["kiv-app-signals"] = "no thread";
    ASSERT_TRUE(w.start()) << w.start_error;
    for (int s : shell::quit_signals()) {
        struct sigaction now {};
        // With a null new action, sigaction changes nothing and only reports the current one.
        ASSERT_EQ(::sigaction(s, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, SIG_DFL) << "signal " << s;
    }
    // A thread that failed to start is not in the journal, and its failure does not hold back the
    // other three.
    EXPECT_EQ(w.threads.lines(),
              (std::vector<std::string>{"kiv-app-ticker", "kiv-app-hub", "kiv-app-updates"}));
}

} // namespace
} // namespace kiv::startup_test
