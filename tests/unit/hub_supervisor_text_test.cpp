/*
 * Checks the texts the hub supervisor shows for durations and signals, and the state it keeps
 * between ticks. The first two tests are tables of inputs and expected strings. The other two fill
 * a core::Supervisor by hand, pass it to set_hub_spec or supervise_tick, and look at the fields or
 * the returned status; no hub is started by these checks.
 */
#include <csignal>
#include <gtest/gtest.h>

#include "hub/supervisor.h"

using namespace kiv;
using namespace std::chrono_literals;

TEST(SupervisorTexts, SecondsText) {
    // Below ten seconds the text has one decimal, from ten on it has none. The ties differ: 1250ms
    // gives 1.2, while 10500ms gives 11, so one rounding rule for both ranges would break a row.
    const std::pair<core::Duration, const char*> cases[] = {
        {0s, "0.0 s"},     {500ms, "0.5 s"},  {1s, "1.0 s"},     {3s, "3.0 s"},
        {8s, "8.0 s"},     {9900ms, "9.9 s"}, {10s, "10 s"},     {16s, "16 s"},
        {60s, "60 s"},     {10500ms, "11 s"}, {11499ms, "11 s"}, {3600s, "3600 s"},
        {1250ms, "1.2 s"}, {1260ms, "1.3 s"},
    };
    for (const auto& [d, text] : cases) {
        EXPECT_EQ(hub::seconds_text(d), text) << d.count();
    }
}

TEST(SupervisorTexts, SignalNamesFollowThisSystemsNumbers) {
    const std::pair<int, const char*> cases[] = {
        {SIGHUP, "SIGHUP"},
        {SIGINT, "SIGINT"},
        {SIGQUIT, "SIGQUIT"},
        {SIGABRT, "SIGABRT"},
        {SIGKILL, "SIGKILL"},
        {SIGBUS, "SIGBUS"},
        {SIGSEGV, "SIGSEGV"},
        {SIGPIPE, "SIGPIPE"},
        {SIGTERM, "SIGTERM"},
        // Linux's own numbers: 7 is SIGBUS, and 10 is SIGUSR1, which has
        // no name of its own in exit reasons.
        {7, "SIGBUS"},
        {10, "signal 10"},
        {12, "signal 12"},
        {31, "signal 31"},
        {0, "signal 0"},
        {-1, "signal -1"},
    };
    for (const auto& [n, name] : cases) {
        EXPECT_EQ(hub::signal_name(n), name) << n;
    }
}

TEST(SupervisorSpec, InstallingASpecForgetsTheResolution) {
    core::Supervisor s;
    s.resolved = core::ResolvedHub{"/d", "/d/hub", "/d/hub/hub.lock", 1};
    s.resolve_problem = "old";
    s.resolve_retry_at = core::Instant{} + 1s;
    s.launchd_check = core::LaunchdCheck{core::Instant{}, true};
    s.next_probe_at = core::Instant{} + 1s;
    s.restarts = 3;
    s.switch_on = true;
    // A failed spec is installed like a good one: its error becomes spec_problem, and whatever was
    // worked out for the old spec is dropped. The restart count and the switch do not depend on
    // the spec, so they stay.
    hub::set_hub_spec(s, base::fail("the hub's Python is not set; pick the kiv checkout in kiv's "
                                    "settings window"));
    EXPECT_FALSE(s.spec);
    EXPECT_EQ(s.spec_problem, "the hub's Python is not set; pick the kiv checkout in kiv's "
                              "settings window");
    EXPECT_FALSE(s.resolved);
    EXPECT_FALSE(s.resolve_problem);
    EXPECT_FALSE(s.resolve_retry_at);
    EXPECT_FALSE(s.launchd_check);
    EXPECT_FALSE(s.next_probe_at);
    EXPECT_EQ(s.restarts, 3u);
    EXPECT_TRUE(s.switch_on);

    // a spec whose interpreter is missing is replaced by the check's problem
    core::HubLaunchSpec spec;
    spec.run.program = "/nowhere/python";
    spec.run.cwd = "/";
    spec.status = spec.run;
    hub::set_hub_spec(s, spec);
    EXPECT_FALSE(s.spec);
    EXPECT_EQ(s.spec_problem, "the hub's Python does not exist: /nowhere/python");

    spec.run.program = "/bin/sh";
    hub::set_hub_spec(s, spec);
    ASSERT_TRUE(s.spec);
    EXPECT_FALSE(s.spec_problem);
}

TEST(SupervisorTick, OverflowStopsTheTickAsAFailure) {
    core::Supervisor s;
    core::HubLaunchSpec spec;
    spec.run.program = "/bin/sh";
    spec.run.cwd = "/";
    spec.status = spec.run;
    // Stored directly, without the checks of set_hub_spec. With the resolution filled in too, the
    // tick gets as far as planning its next probe, where adding a delay to Instant::max() cannot
    // be represented.
    s.spec = spec;
    s.resolved = core::ResolvedHub{"/nonexistent", "/nonexistent/hub", "/nonexistent/hub.lock", 1};
    // the probe would schedule past the end of time
    auto st = hub::supervise_tick(s, core::Instant::max());
    EXPECT_FALSE(st.ok());
}
