/*
 * Checks how the supervisor's raw state becomes the hub view that the user sees. Most tests set
 * fields on a bare Supervisor in a lambda and pass it to view_of, which first gathers the view and
 * then adds the texts; tables of such lambdas fix which condition wins and how odd hub answers are
 * read. The last test goes through build_snapshot with a whole Core instead, to see that each part
 * arrives and that no lock stays held. All times are offsets from one fixed instant.
 */
#include <functional>
#include <gtest/gtest.h>

#include "core/snapshot.h"
#include "core_fixture.h"

using namespace kiv::core;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const Instant now = Instant{} + 1000s;

// Started 30 s before now. That age must not turn up as an uptime: the row without any uptime in
// the table expects a plain "Up".
HubProcess child(std::uint32_t pid) {
    HubProcess p;
    p.pid = pid;
    p.started_at = now - 30s;
    return p;
}

// The order matters: add_hub_texts works on the view alone, so state, pid and the other fields
// have to be gathered before it runs. The Supervisor is local to the call, so rows cannot affect
// each other and no lock is needed.
HubView view_of(const std::function<void(Supervisor&)>& setup) {
    Supervisor s;
    setup(s);
    HubView hub = gather_hub_view(s, now);
    add_hub_texts(hub);
    return hub;
}

// One input and what it must give. An empty pid means that the view must have none, not that the
// pid goes unchecked; line is the first entry of hub.lines.
struct Row {
    std::string name;
    std::function<void(Supervisor&)> setup;
    HubState state;
    std::optional<std::uint32_t> pid;
    std::string line;
    std::string title;
    std::string detail;
};

} // namespace

TEST(SnapshotStateRule, Table) {
    // Many rows set several conditions at once to fix which one wins. Unusable settings beat a
    // running child, a stop request beats a matching health answer, and launchd beats a failing
    // status command. A child of our own is up or starting depending on the pid in health; without
    // a child, a valid health pid or a held lock means a hub elsewhere. A pending restart and a
    // failing status command count only while the switch is on.
    const Row rows[] = {
        {"unusable settings win over a running hub",
         [](Supervisor& s) {
             // The child is running and answers with its own pid, which would otherwise read as
             // up. The state changes, but pid 10 is still reported.
             s.spec_problem = "the Python interpreter is not set";
             s.switch_on = true;
             s.process = child(10);
             s.health = json{{"pid", 10}};
         },
         HubState::not_configured, 10u, "Hub: not set up (Settings\u2026)", "Not set up",
         "Pick the kiv checkout in Settings"},
        {"stop requested",
         [](Supervisor& s) {
             s.process = child(10);
             s.process->stop_requested_at = now - 1s;
             s.health = json{{"pid", 10}};
         },
         HubState::stopping, 10u, "Hub: stopping\u2026 (pid 10)", "Stopping\u2026", "pid 10"},
        {"health names the child: up, uptime from /status",
         [](Supervisor& s) {
             s.process = child(10);
             // The 5 s given here must lose to the 3605.25 s of /status, which read as 1 h 0 min:
             // the remaining seconds are dropped, not rounded.
             s.health = json{{"pid", 10}, {"uptime_s", 5}};
             s.status = json{{"uptime_s", 3605.25}};
         },
         HubState::up, 10u, "Hub: up 1 h 0 min \u00b7 pid 10", "Up 1 h 0 min",
         "pid 10 \u00b7 started by the app"},
        {"up with the uptime of /health when /status has none",
         [](Supervisor& s) {
             s.process = child(10);
             s.health = json{{"pid", 10}, {"uptime_s", 75}};
             // A string is not a number, so the uptime falls back to the 75 s of /health, shown as
             // 1 min.
             s.status = json{{"uptime_s", "long"}};
         },
         HubState::up, 10u, "Hub: up 1 min \u00b7 pid 10", "Up 1 min",
         "pid 10 \u00b7 started by the app"},
        {"up without any uptime",
         [](Supervisor& s) {
             s.process = child(10);
             s.health = json{{"pid", 10}};
         },
         HubState::up, 10u, "Hub: up \u00b7 pid 10", "Up", "pid 10 \u00b7 started by the app"},
        {"health names another pid: still starting",
         [](Supervisor& s) {
             s.process = child(10);
             // An answer under pid 11 comes from some other hub, so it proves nothing about child
             // 10. The view keeps the child's pid and does not switch to elsewhere.
             s.health = json{{"pid", 11}};
         },
         HubState::starting, 10u, "Hub: starting\u2026 (pid 10)", "Starting\u2026", "pid 10"},
        {"no answer yet: starting", [](Supervisor& s) { s.process = child(10); },
         HubState::starting, 10u, "Hub: starting\u2026 (pid 10)", "Starting\u2026", "pid 10"},
        {"restart due in 0.2 s",
         [](Supervisor& s) {
             s.switch_on = true;
             // Rounded up to a whole second, so a short wait does not read as "0 s".
             s.restart_at = now + 200ms;
             s.restarts = 1;
         },
         HubState::restarting, std::nullopt, "Hub: restarting in 1 s", "Restarting in 1 s",
         "after an unexpected exit"},
        {"restart overdue still says 1 s",
         [](Supervisor& s) {
             s.switch_on = true;
             // The text has a floor of 1 s, while the restart_in_s field goes down to 0 for an
             // overdue restart.
             s.restart_at = now - 3s;
             s.restarts = 3;
         },
         HubState::restarting, std::nullopt, "Hub: restarting in 1 s", "Restarting in 1 s",
         "after 3 unexpected exits"},
        {"restart in 2.5 s rounds up",
         [](Supervisor& s) {
             s.switch_on = true;
             s.restart_at = now + 2500ms;
             // With a count of 2 the detail text gives the number; with 1 it says "an unexpected
             // exit".
             s.restarts = 2;
         },
         HubState::restarting, std::nullopt, "Hub: restarting in 3 s", "Restarting in 3 s",
         "after 2 unexpected exits"},
        {"left to launchd",
         [](Supervisor& s) {
             s.switch_on = true;
             s.left_to_launchd = true;
             s.resolve_problem = "ignored: launchd comes first";
         },
         HubState::launchd_idle, std::nullopt, "Hub: left to launchd (com.kiv.hub is loaded)",
         "Left to launchd", "com.kiv.hub is loaded"},
        {"status command failing with the switch on",
         [](Supervisor& s) {
             s.switch_on = true;
             s.resolve_problem = "the status command failed";
         },
         HubState::error, std::nullopt, "Hub: configuration error (Settings\u2026)",
         "Configuration error", "See Settings"},
        {"status command failing with the switch off is just off",
         [](Supervisor& s) { s.resolve_problem = "the status command failed"; }, HubState::off,
         std::nullopt, "Hub: off", "Off", "Switch it on to start the hub"},
        {"stopped outside the app", [](Supervisor& s) { s.stopped_outside = true; },
         HubState::stopped, std::nullopt, "Hub: stopped (exited cleanly)", "Stopped",
         "It exited cleanly (kiv hub stop)"},
        {"nothing at all", [](Supervisor&) {}, HubState::off, std::nullopt, "Hub: off", "Off",
         "Switch it on to start the hub"},
        {"a pending restart with the switch off is off",
         [](Supervisor& s) { s.restart_at = now + 5s; }, HubState::off, std::nullopt, "Hub: off",
         "Off", "Switch it on to start the hub"},
        {"foreign hub holding the lock, no answer",
         [](Supervisor& s) {
             // The switch is on and there is no child, yet the lock held by pid 812 decides the
             // state, and without a health answer the line says "running" and has no uptime.
             s.switch_on = true;
             s.foreign_hub = ForeignHub{ForeignHub::Seen::with_pid, 812};
         },
         HubState::elsewhere, 812u, "Hub: running \u00b7 pid 812 \u00b7 started outside the app",
         "Running", "pid 812 \u00b7 started outside the app"},
        {"foreign hub without a pid in its lock",
         [](Supervisor& s) {
             // The 0 is only a filler next to without_pid. It must not reach the view as a pid or
             // show in the texts.
             s.foreign_hub = ForeignHub{ForeignHub::Seen::without_pid, 0};
         },
         HubState::elsewhere, std::nullopt, "Hub: running \u00b7 started outside the app",
         "Running", "started outside the app"},
        {"a hub run by launchd answering /health",
         [](Supervisor& s) {
             s.health = json{{"pid", 812}};
             // 11100 s is 3 * 3600 + 5 * 60, so 3 h 5 min. The loaded launchd job changes the
             // origin from "started outside the app" to "run by launchd".
             s.status = json{{"uptime_s", 11100}};
             s.launchd_check = LaunchdCheck{now - 1s, true};
         },
         HubState::elsewhere, 812u, "Hub: up 3 h 5 min \u00b7 pid 812 \u00b7 run by launchd",
         "Up 3 h 5 min", "pid 812 \u00b7 run by launchd"},
        {"health pid -1 is no pid",
         [](Supervisor& s) {
             // A health pid counts only if it is an integer that fits 32 unsigned bits. -1, 3.5
             // and 4294967296 are treated as no pid, so the state is decided as if no hub had
             // answered; 4294967295 is the largest one accepted and gives a hub elsewhere.
             s.health = json{{"pid", -1}};
         },
         HubState::off, std::nullopt, "Hub: off", "Off", "Switch it on to start the hub"},
        {"health pid 3.5 is no pid",
         [](Supervisor& s) {
             s.switch_on = true;
             // With the pid 3.5 refused, the pending restart decides the state. Exactly 1 s stays
             // 1 s, and the untouched restart count reads as the singular "an unexpected exit".
             s.restart_at = now + 1s;
             s.health = json{{"pid", 3.5}};
         },
         HubState::restarting, std::nullopt, "Hub: restarting in 1 s", "Restarting in 1 s",
         "after an unexpected exit"},
        {"health pid beyond 32 bits is no pid",
         [](Supervisor& s) { s.health = json::parse(R"({"pid":4294967296})"); }, HubState::off,
         std::nullopt, "Hub: off", "Off", "Switch it on to start the hub"},
        {"largest pid is a pid",
         [](Supervisor& s) { s.health = json::parse(R"({"pid":4294967295})"); },
         HubState::elsewhere, 4294967295u,
         "Hub: running \u00b7 pid 4294967295 \u00b7 started outside the app", "Running",
         "pid 4294967295 \u00b7 started outside the app"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const HubView hub = view_of(row.setup);
        // Compared by their words, so a mismatch is readable in the test output.
        EXPECT_EQ(hub_state_word(hub.state), hub_state_word(row.state));
        EXPECT_EQ(hub.pid, row.pid);
        EXPECT_EQ(hub.lines[0], row.line);
        EXPECT_EQ(hub.panel.title, row.title);
        EXPECT_EQ(hub.panel.detail, row.detail);
    }
}

TEST(SnapshotHubView, UnusableSettingsKeepTheRunningChildVisible) {
    // Three problems are set at once. The one about the settings is reported, before the one from
    // resolving and the general one, and it takes the second line, where the Telegram text stands
    // otherwise.
    const HubView hub = view_of([](Supervisor& s) {
        s.spec_problem = "the kiv checkout is not set";
        s.resolve_problem = "later";
        s.problem = "latest";
        s.process = child(10);
    });
    EXPECT_EQ(hub.state, HubState::not_configured);
    EXPECT_TRUE(hub.by_app);
    EXPECT_EQ(hub.pid, 10u);
    EXPECT_EQ(hub.problem, "the kiv checkout is not set");
    EXPECT_EQ(hub.lines[1], "Problem: the kiv checkout is not set");
}

TEST(SnapshotHubView, ProblemOrderAndTruncation) {
    // The switch is off here, and the problem is reported all the same. With no settings problem,
    // resolve_problem comes before problem.
    HubView hub = view_of([](Supervisor& s) {
        s.resolve_problem = "status failed";
        s.problem = "could not start the hub: No such file or directory (os error 2)";
    });
    EXPECT_EQ(hub.problem, "status failed");

    // A line is cut to 72 characters, label and ellipsis included: 9 for "Problem: ", 62 of the
    // text and 1 for the ellipsis. These are characters, not bytes, as the ellipsis takes three
    // bytes in UTF-8.
    hub = view_of([](Supervisor& s) { s.problem = std::string(100, 'x'); });
    EXPECT_EQ(hub.lines[1], "Problem: " + std::string(62, 'x') + "\u2026");

    // The same limit with a longer label: 12 for "Last crash: ", 59 of the reason and 1 for the
    // ellipsis. The time after the reason is lost from the line, so the panel text is where it can
    // still be read.
    const std::string reason(90, 'r');
    hub = view_of([&](Supervisor& s) { s.last_exit = LastExit{"2025-06-01 09:12:44", reason, 7}; });
    EXPECT_EQ(hub.lines[2], "Last crash: " + std::string(59, 'r') + "\u2026");
    EXPECT_EQ(hub.panel.crash, reason + " (2025-06-01 09:12:44)") << "panel texts stay whole";
}

TEST(SnapshotHubView, RestartCountdownInEveryState) {
    // The switch is off in these views, so the state is not restarting, but the field is filled
    // whenever a restart time is set. It rounds up, 200 ms giving 1.
    HubView hub = view_of([](Supervisor& s) { s.restart_at = now + 200ms; });
    EXPECT_EQ(hub.restart_in_s, 1u);
    // An overdue restart stops at 0 instead of going negative; this is the value that the texts
    // raise to 1.
    hub = view_of([](Supervisor& s) { s.restart_at = now - 1s; });
    EXPECT_EQ(hub.restart_in_s, 0u);
    hub = view_of([](Supervisor& s) { s.restart_at = now + 2s; });
    EXPECT_EQ(hub.restart_in_s, 2u) << "a whole second is not rounded up further";
    hub = view_of([](Supervisor&) {});
    EXPECT_EQ(hub.restart_in_s, std::nullopt);
}

TEST(SnapshotHubView, UptimeOnlyWhenUpOrElsewhere) {
    const HubView hub = view_of([](Supervisor& s) {
        // Both answers carry an uptime, but pid 11 is not the child's pid 10, so the hub is only
        // starting. Showing 50 s would credit the child with the uptime of another hub.
        s.process = child(10);
        s.health = json{{"pid", 11}, {"uptime_s", 50}};
        s.status = json{{"uptime_s", 50}};
    });
    EXPECT_EQ(hub.state, HubState::starting);
    EXPECT_EQ(hub.uptime_s, std::nullopt);
}

TEST(SnapshotHubView, TelegramAndLastCrashFromStatus) {
    HubView hub = view_of([](Supervisor& s) {
        s.process = child(10);
        s.health = json{{"pid", 10}};
        // The two nulls are read differently. For telegram the key itself counts, giving
        // "unknown"; for last_crash a null is the same as no entry, so the text falls back to
        // last_exit, which is shown with its time and not its pid.
        s.status = json{{"telegram", nullptr}, {"last_crash", nullptr}};
        s.last_exit = LastExit{"2025-06-01 09:12:44", "exit code 1", 9};
    });
    ASSERT_TRUE(hub.telegram.has_value()) << "a null entry counts as present";
    EXPECT_EQ(hub.lines[1], "Telegram: unknown");
    EXPECT_EQ(hub.panel.telegram, "unknown");
    EXPECT_FALSE(hub.last_crash.has_value()) << "a null last_crash counts as missing";
    EXPECT_EQ(hub.lines[2], "Last crash: exit code 1 (2025-06-01 09:12:44)");

    hub = view_of([](Supervisor& s) {
        s.process = child(10);
        s.health = json{{"pid", 10}};
        // Without the telegram key the text is a dash instead of "unknown", and with no crash from
        // either source the line says "none".
        s.status = json::object();
    });
    EXPECT_FALSE(hub.telegram.has_value());
    EXPECT_EQ(hub.lines[1], "Telegram: \u2013");
    EXPECT_EQ(hub.panel.telegram, "\u2013");
    EXPECT_EQ(hub.lines[2], "Last crash: none");

    hub = view_of([](Supervisor& s) {
        s.process = child(10);
        s.health = json{{"pid", 10}};
        // A crash reported by the status is shown with its pid. There is no "at" here, and the
        // text does not need one.
        s.status = json::parse(R"({"telegram":{"state":"polling","bot":"kiv_bot"},
                                   "last_crash":{"reason":"exit code 1","pid":4711}})");
    });
    EXPECT_EQ(hub.lines[1], "Telegram: polling as kiv_bot");
    EXPECT_EQ(hub.lines[2], "Last crash: exit code 1, pid 4711");
}

// The guard entry is used only when the status surely comes from the hub in view: either our own
// child that is up, or a hub elsewhere whose recorded pid both equals the one that answered
// /health and holds the lock. If any of these conditions is missing, the view has no guard, the
// menu is the default one and the panel has no guard text.
TEST(SnapshotHubView, GuardOnlyFromATrustedStatus) {
    const json guard = json::parse(
        R"({"guard":{"state":"locked","enrolled":true,"available":true,"reason":"camera_denied"}})");
    struct Case {
        std::string name;
        std::function<void(Supervisor&)> setup;
        bool trusted;
    };
    const Case cases[] = {
        {"our hub up",
         [](Supervisor& s) {
             s.process = child(10);
             s.health = json{{"pid", 10}};
         },
         true},
        {"our hub starting", [](Supervisor& s) { s.process = child(10); }, false},
        {"elsewhere, holding the lock with the pid that answered",
         [](Supervisor& s) {
             s.health = json{{"pid", 812}};
             // The pid that answered and the recorded pid are both 812, and the record is marked
             // as holding the lock. The next two cases break one of these conditions each.
             s.elsewhere = Elsewhere{812, true};
         },
         true},
        {"elsewhere, but not holding the lock",
         [](Supervisor& s) {
             s.health = json{{"pid", 812}};
             s.elsewhere = Elsewhere{812, false};
         },
         false},
        {"elsewhere, the record names another pid",
         [](Supervisor& s) {
             s.health = json{{"pid", 812}};
             s.elsewhere = Elsewhere{813, true};
         },
         false},
        {"elsewhere by the lock only",
         [](Supervisor& s) {
             // The lock names a pid, but nothing answered /health, so there is no answering pid to
             // compare it with.
             s.foreign_hub = ForeignHub{ForeignHub::Seen::with_pid, 812};
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets the same status after its own setup, so a difference in the result can
        // only come from who answered.
        const HubView hub = view_of([&](Supervisor& s) {
            c.setup(s);
            s.status = guard;
        });
        EXPECT_EQ(hub.guard.has_value(), c.trusted);
        EXPECT_EQ(hub.guard_menu.lock_now, c.trusted);
        if (c.trusted) {
            EXPECT_EQ(hub.guard_menu.line, "Guard: locked (camera denied)");
            EXPECT_TRUE(hub.guard_menu.grant_camera);
            EXPECT_EQ(hub.panel.guard, "locked (camera denied)");
        } else {
            // Comparing with a default GuardMenu covers the whole menu: no line, no locking and no
            // camera entry.
            EXPECT_EQ(hub.guard_menu, GuardMenu{});
            EXPECT_EQ(hub.panel.guard, std::nullopt);
        }
    }
}

// A bad entry costs only itself: an unrecognized state becomes "unknown", a flag that is not a
// boolean becomes false, and a malformed reason is dropped, while the other entries are kept. Only
// a guard that is not an object is refused as a whole.
TEST(SnapshotHubView, GuardEntriesAreCheckedOneByOne) {
    // An empty read means no guard at all. An empty menu_line also means that lock_now must be
    // false, since the loop derives the one from the other.
    struct Case {
        const char* guard;
        std::optional<GuardStatus> read;
        std::optional<std::string> menu_line;
        bool grant_camera;
    };
    // These two lengths sit on either side of the limit: 48 characters are still accepted, 49 are
    // not.
    const std::string reason48(48, 'a');
    const std::string reason49(49, 'a');
    // "yes" and 1 do not count as true. A capital letter, a space or an empty text makes a reason
    // invalid, so "Camera_denied" is not corrected to the known word. Both camera reasons offer
    // grant_camera, but not while the guard is off, when the reason is still read but the menu has
    // no line. With both flags false, an unlocked guard says "cannot check now" where an unknown
    // state says "not enrolled".
    const Case cases[] = {
        {.guard = R"({"state":"locking","enrolled":true,"available":true})",
         .read =
             GuardStatus{
                 .state = "unknown", .enrolled = true, .available = true, .reason = std::nullopt},
         .menu_line = "Guard: unknown state",
         .grant_camera = false},
        {.guard = R"({})",
         .read =
             GuardStatus{
                 .state = "unknown", .enrolled = false, .available = false, .reason = std::nullopt},
         .menu_line = "Guard: unknown state (not enrolled)",
         .grant_camera = false},
        {.guard = R"({"state":"unlocked","enrolled":"yes","available":1})",
         .read = GuardStatus{.state = "unlocked",
                             .enrolled = false,
                             .available = false,
                             .reason = std::nullopt},
         .menu_line = "Guard: unlocked (cannot check now)",
         .grant_camera = false},
        {.guard = R"({"state":"locked","enrolled":true,"available":true,"reason":"Camera_denied"})",
         .read =
             GuardStatus{
                 .state = "locked", .enrolled = true, .available = true, .reason = std::nullopt},
         .menu_line = "Guard: locked",
         .grant_camera = false},
        {.guard = R"({"state":"locked","enrolled":true,"available":true,"reason":"camera denied"})",
         .read =
             GuardStatus{
                 .state = "locked", .enrolled = true, .available = true, .reason = std::nullopt},
         .menu_line = "Guard: locked",
         .grant_camera = false},
        {.guard = R"({"state":"locked","enrolled":true,"available":true,"reason":""})",
         .read =
             GuardStatus{
                 .state = "locked", .enrolled = true, .available = true, .reason = std::nullopt},
         .menu_line = "Guard: locked",
         .grant_camera = false},
        {.guard = R"({"state":"unavailable","enrolled":true,"reason":"camera_unavailable"})",
         .read = GuardStatus{.state = "unavailable",
                             .enrolled = true,
                             .available = false,
                             .reason = "camera_unavailable"},
         .menu_line = "Guard: unavailable (camera unavailable)",
         .grant_camera = true},
        {.guard = R"({"state":"off","enrolled":true,"reason":"camera_denied"})",
         .read =
             GuardStatus{
                 .state = "off", .enrolled = true, .available = false, .reason = "camera_denied"},
         .menu_line = std::nullopt,
         .grant_camera = false},
        {.guard = "\"locked\"",
         .read = std::nullopt,
         .menu_line = std::nullopt,
         .grant_camera = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.guard);
        const HubView hub = view_of([&](Supervisor& s) {
            // The child and the health answer agree, so the status is accepted and only the
            // content of the guard decides the result.
            s.process = child(10);
            s.health = json{{"pid", 10}};
            s.status = json{{"guard", json::parse(c.guard)}};
        });
        EXPECT_EQ(hub.guard, c.read);
        EXPECT_EQ(hub.guard_menu.line, c.menu_line);
        EXPECT_EQ(hub.guard_menu.lock_now, c.menu_line.has_value());
        EXPECT_EQ(hub.guard_menu.grant_camera, c.grant_camera);
    }
    // A reason that is too long is dropped, not cut: a shortened one could be taken for another
    // reason.
    for (const auto& [reason, kept] : {std::pair{reason48, true}, std::pair{reason49, false}}) {
        const HubView hub = view_of([&](Supervisor& s) {
            s.process = child(10);
            s.health = json{{"pid", 10}};
            // Each inner list is a string followed by a value, so nlohmann::json builds an object
            // here and not an array.
            s.status = json{{"guard", {{"state", "locked"}, {"reason", reason}}}};
        });
        // Has to stop the test on failure, because the next line reads through the optional. It
        // also shows that a refused reason does not take the guard with it.
        ASSERT_TRUE(hub.guard.has_value());
        EXPECT_EQ(hub.guard->reason.has_value(), kept) << reason.size();
    }
}

TEST(SnapshotHubView, FilesOfTheResolvedHubAndItsCommand) {
    // No process is set: the address, the log and the command come from the resolved hub and the
    // launch spec, so they are known before the hub runs.
    const HubView hub = view_of([](Supervisor& s) {
        s.resolved = ResolvedHub{"/data/kiv", "/data/kiv/hub", "/data/kiv/hub/hub.lock", 8765};
        s.spec = HubLaunchSpec{};
        s.spec->run.program = "/k/.venv/bin/python";
        s.spec->run.args = {"-m", "kiv_core", "hub", "run"};
        s.launchd_check = LaunchdCheck{now, false};
    });
    EXPECT_EQ(hub.control_url, "http://127.0.0.1:8765");
    // The log lies under the kiv home, /data/kiv, and not under its hub folder.
    EXPECT_EQ(hub.hub_log, "/data/kiv/logs/kiv.log");
    EXPECT_EQ(hub.command, "/k/.venv/bin/python -m kiv_core hub run");
    EXPECT_FALSE(hub.launchd);
}

TEST(BuildSnapshot, CopiesEveryPartOfTheCore) {
    // The values chosen here are passed to the fixture, and the checks below look for them in the
    // snapshot, so a part that was left at its default would be noticed.
    kiv::core::Settings settings;
    settings.run_hub = true;
    settings.check_updates = false;
    settings.hub.port = 9000;
    kiv::test::CoreFixture f(settings, RuntimeState{}, LoginStatus::requires_approval);
    f.core->login.lock()->problem = "not allowed";
    {
        // The block ends the lock before the next part is locked and before build_snapshot reads
        // the Core.
        auto power = f.core->power.lock();
        power->wanted = SleepMode::keep_awake_lid_closed;
        power->effective = SleepMode::keep_awake_on_ac;
        power->problem = "no rule";
    }
    {
        auto s = f.core->supervisor.lock();
        s->switch_on = true;
        // 1500 ms from now, which the snapshot must round up to 2 s. Together with the switch it
        // makes the state restarting.
        s->restart_at = now + 1500ms;
    }

    const Snapshot snap = build_snapshot(*f.core, now);
    EXPECT_EQ(snap.version, "1.2.3");
    EXPECT_EQ(snap.hub.state, HubState::restarting);
    EXPECT_EQ(snap.hub.restart_in_s, 2u);
    // Taken from the run_hub setting and not from the current switch, which is a separate field of
    // the supervisor.
    EXPECT_TRUE(snap.hub.run_at_start);
    EXPECT_EQ(snap.hub.settings.port, 9000);
    EXPECT_FALSE(snap.updates.check);
    // The fixture's Core is made without an updater key.
    EXPECT_FALSE(snap.updates.release_build);
    EXPECT_EQ(snap.sleep.effective, SleepMode::keep_awake_on_ac);
    // Worded from the wanted and effective modes; the problem text "no rule" does not appear in
    // it.
    EXPECT_EQ(snap.sleep_summary, "Sleep: kept awake (lid-closed mode not available on Linux)");
    EXPECT_EQ(snap.login, (LoginView{LoginStatus::requires_approval, "not allowed"}));
    EXPECT_EQ(snap.files.settings, f.core->settings_path.string());
    EXPECT_EQ(snap.files.log, f.core->logger->path().string());
    // Every lock taken on this thread, by the test or while building the snapshot, must be
    // released by now. A guard kept alive by mistake would leave the count above 0.
    EXPECT_EQ(kiv::base::lock_check::held_by_this_thread(), 0);
}
