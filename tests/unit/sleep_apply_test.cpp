/*
 * Exercises the core's sleep-mode logic against a scripted power controller and a Core in a temp
 * folder. A table drives apply_sleep_mode through start states, system answers and wanted modes,
 * then compares the returned view with the held assertions, the log, the switch calls and the
 * state saved on disk. Smaller tests take reenable_sleep on its own and change_sleep_mode, which
 * also stores the wanted mode in the settings. The last test runs a ticker pass and a user change
 * on two threads in a fixed interleaving. The fixture's log reader and call recorder are emptied
 * by reading, so a test drains them just before the step it measures.
 */
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/types.h>
#include <thread>

#include "core/sleep.h"
#include "core/ticker.h"
#include "core_fixture.h"
#include "support/wait.h"

using namespace kiv::core;
using kiv::test::CoreFixture;
using kiv::test::FakeLoginItems;
using kiv::test::FakePower;
using kiv::test::SleepDisabled;

namespace {

// Has to match the core's own wording exactly: rows compare it with view.problem and, behind
// "sleep: ", with the log line.
const std::string missing_rule =
    "the lid-closed mode is not available on Linux; keeping awake with "
    "a systemd-logind sleep inhibitor instead";
// The fake returns this text and no_bus as its errors, and the rows build the expected messages
// around the same constants, so their wording is free, unlike that of missing_rule.
const std::string password_needed = "sudo: a password is required";
const std::string no_bus =
    "logind cannot be reached: org.freedesktop.DBus.Error.ServiceUnknown: The "
    "name org.freedesktop.login1 was not provided by any .service files";

// The system as a row scripts it.
struct System {
    // The answer of lid_rule_installed. Every row also expects it back as view.lid_available,
    // whichever mode is wanted.
    bool rule = false;
    // A text makes the switch call fail with it, nullopt makes it succeed. The fake records the
    // call before it looks at the error, so a failed attempt still shows up in the expected
    // switch_calls.
    std::optional<std::string> sudo_on_error = std::nullopt;
    std::optional<std::string> sudo_off_error = std::nullopt;
    // Independent of the switch: the fake does not change this answer when disablesleep is called,
    // so a row has to script the value it wants read afterwards.
    SleepDisabled pmset = SleepDisabled::no;
    std::optional<std::string> assertion_error = std::nullopt;
};

// Where the row starts from: the lid switch a previous run left engaged,
// and a mode applied before (with a willing system).
struct Before {
    // Goes into the RuntimeState the Core is built from, so no power call is made to reach this
    // start, whereas a mode in applied is really applied first.
    bool engaged_by_last_run = false;
    std::optional<SleepMode> applied = std::nullopt;
};

// The defaults describe a quiet outcome with no problem, nothing held and nothing logged, so a row
// names just what differs. Rows use designated initializers, which must follow declaration order;
// moving a field here breaks them.
struct Expect {
    SleepMode effective;
    std::optional<std::string> problem = std::nullopt;
    bool lid_engaged = false;
    int assertions_held = 0;
    // Expected true only where pmset reports yes while the app's own switch is not engaged. With
    // lid_engaged set, the same pmset answer gives false.
    bool disabled_elsewhere = false;
    // Compared as a whole list without time stamps, so an extra or repeated line fails the row as
    // surely as a missing one.
    std::vector<std::string> log = {};
    std::vector<std::string> switch_calls = {}; // the "never sleep" switch only
    std::string summary;
};

// Rows are filled by position, so the order of these fields is part of the table's format.
struct Row {
    std::string name;
    Before before;
    System system;
    SleepMode wanted;
    Expect expect;
};

// Overwrites all five scripted answers, so nothing of an earlier script survives a second call.
// The assertion counter and the recorded calls stay as they are.
void script(FakePower& p, const System& s) {
    p.rule = s.rule;
    p.disablesleep_on_error = s.sudo_on_error;
    p.disablesleep_off_error = s.sudo_off_error;
    p.pmset = s.pmset;
    p.assertion_error = s.assertion_error;
}

// Leaves out the recorded "pmset -g" and "assert ..." entries, so the table does not pin how often
// or when those are made. The list is taken by value, which lets the kept strings be moved out.
std::vector<std::string> switch_calls(std::vector<std::string> calls) {
    std::vector<std::string> out;
    for (std::string& c : calls) {
        // A search from the back limited to position 0 can match only at the start, so this is a
        // prefix test: "disablesleep 1" stays, "pmset -g" goes.
        if (c.rfind("disablesleep", 0) == 0) {
            out.push_back(std::move(c));
        }
    }
    return out;
}

} // namespace

// Each row gets a fresh Core, is brought to its start state, has its log and calls drained, and is
// then measured over a single apply_sleep_mode call.
TEST(ApplySleepMode, Table) {
    // The rows trace the fallbacks. A missing rule or a failed switch drops lid closed to keeping
    // awake, and a failed assertion drops that to normal unless the lid switch is engaged. In the
    // last row both are missing: normal is in force, and the problem names the inhibitor failure
    // instead of the missing rule.
    const Row rows[] = {
        {"normal at start changes nothing",
         {},
         {},
         SleepMode::normal,
         {.effective = SleepMode::normal, .summary = "Sleep: as usual"}},
        {"keeping awake takes an inhibitor",
         {},
         {},
         SleepMode::keep_awake_on_ac,
         {.effective = SleepMode::keep_awake_on_ac,
          .assertions_held = 1,
          .log = {"sleep mode: Keep awake"},
          .summary = "Sleep: kept awake"}},
        {"lid closed without the rule falls back to keeping awake",
         {},
         {.rule = false},
         SleepMode::keep_awake_lid_closed,
         {.effective = SleepMode::keep_awake_on_ac,
          .problem = missing_rule,
          .assertions_held = 1,
          .log = {"sleep mode: Keep awake", "sleep: " + missing_rule},
          .summary = "Sleep: kept awake (lid-closed mode not available on Linux)"}},
        {"lid closed with the rule switches sleep off",
         {},
         {.rule = true, .pmset = SleepDisabled::yes},
         SleepMode::keep_awake_lid_closed,
         {.effective = SleepMode::keep_awake_lid_closed,
          .lid_engaged = true,
          .assertions_held = 1,
          .disabled_elsewhere = false, // our own switch is not "elsewhere"
          .log = {"sleep mode: Keep awake with the lid closed"},
          .switch_calls = {"disablesleep 1"},
          .summary = "Sleep: kept awake, even with the lid closed"}},
        {"lid closed when sudo wants a password",
         {},
         {.rule = true, .sudo_on_error = password_needed},
         SleepMode::keep_awake_lid_closed,
         {.effective = SleepMode::keep_awake_on_ac,
          .problem = "pmset disablesleep 1 failed (" + password_needed +
                     "); keeping awake with a systemd-logind sleep inhibitor instead",
          .assertions_held = 1,
          .log = {"sleep mode: Keep awake",
                  "sleep: pmset disablesleep 1 failed (" + password_needed +
                      "); keeping awake with a systemd-logind sleep inhibitor instead"},
          .switch_calls = {"disablesleep 1"},
          .summary = "Sleep: kept awake (lid-closed mode not available on Linux)"}},
        {"lid closed again asks for the switch again and logs nothing",
         {.applied = SleepMode::keep_awake_lid_closed},
         {.rule = true},
         SleepMode::keep_awake_lid_closed,
         {.effective = SleepMode::keep_awake_lid_closed,
          .lid_engaged = true,
          .assertions_held = 1,
          .switch_calls = {"disablesleep 1"},
          .summary = "Sleep: kept awake, even with the lid closed"}},
        {"from lid closed to keeping awake turns the switch back, keeps the inhibitor",
         {.applied = SleepMode::keep_awake_lid_closed},
         {.rule = true},
         SleepMode::keep_awake_on_ac,
         {.effective = SleepMode::keep_awake_on_ac,
          .assertions_held = 1,
          .log = {"sleep mode: Keep awake"},
          .switch_calls = {"disablesleep 0"},
          .summary = "Sleep: kept awake"}},
        {"switch left on by the last run is turned back on the way to keeping awake",
         {.engaged_by_last_run = true},
         {.rule = true},
         SleepMode::keep_awake_on_ac,
         {.effective = SleepMode::keep_awake_on_ac,
          .assertions_held = 1,
          .log = {"sleep mode: Keep awake"},
          .switch_calls = {"disablesleep 0"},
          .summary = "Sleep: kept awake"}},
        {"failed re-enable with pmset unknown keeps the switch engaged",
         {.applied = SleepMode::keep_awake_lid_closed},
         {.rule = true, .sudo_off_error = password_needed, .pmset = SleepDisabled::unknown},
         SleepMode::normal,
         {.effective = SleepMode::normal,
          .problem = "could not re-enable sleep (" + password_needed +
                     "); run: sudo pmset -a disablesleep 0",
          .lid_engaged = true,
          .log = {"sleep mode: Normal", "sleep: could not re-enable sleep (" + password_needed +
                                            "); run: sudo pmset -a disablesleep 0"},
          .switch_calls = {"disablesleep 0"},
          .summary = "Sleep: as usual (see the app's log)"}},
        {"failed re-enable while pmset says sleep is on anyway is no problem",
         {.applied = SleepMode::keep_awake_lid_closed},
         {.rule = true, .sudo_off_error = password_needed, .pmset = SleepDisabled::no},
         SleepMode::normal,
         {.effective = SleepMode::normal,
          .log = {"sleep mode: Normal"},
          .switch_calls = {"disablesleep 0"},
          .summary = "Sleep: as usual"}},
        {"failed re-enable while keeping awake shows the log hint",
         {.applied = SleepMode::keep_awake_lid_closed},
         {.rule = true, .sudo_off_error = password_needed, .pmset = SleepDisabled::yes},
         SleepMode::keep_awake_on_ac,
         {.effective = SleepMode::keep_awake_on_ac,
          .problem = "could not re-enable sleep (" + password_needed +
                     "); run: sudo pmset -a disablesleep 0",
          .lid_engaged = true,
          .assertions_held = 1,
          .log = {"sleep mode: Keep awake", "sleep: could not re-enable sleep (" + password_needed +
                                                "); run: sudo pmset -a disablesleep 0"},
          .switch_calls = {"disablesleep 0"},
          .summary = "Sleep: kept awake (see the app's log)"}},
        {"normal while someone else switched sleep off",
         {},
         {.pmset = SleepDisabled::yes},
         SleepMode::normal,
         {.effective = SleepMode::normal,
          .disabled_elsewhere = true,
          .summary = "Sleep: disabled outside the app (pmset disablesleep 1)"}},
        {"pmset that cannot be run counts as sleep on",
         {},
         {.pmset = SleepDisabled::unknown},
         SleepMode::normal,
         {.effective = SleepMode::normal, .summary = "Sleep: as usual"}},
        {"no inhibitor while keeping awake means normal",
         {},
         {.assertion_error = no_bus},
         SleepMode::keep_awake_on_ac,
         {.effective = SleepMode::normal,
          .problem = "the sleep inhibitor could not be taken: " + no_bus,
          .log = {"sleep mode: Normal", "sleep: the sleep inhibitor could not be taken: " + no_bus},
          .summary = "Sleep: as usual (see the app's log)"}},
        {"no assertion with the lid switch engaged stays lid closed",
         {},
         {.rule = true, .assertion_error = no_bus},
         SleepMode::keep_awake_lid_closed,
         {.effective = SleepMode::keep_awake_lid_closed,
          .problem = "the sleep inhibitor could not be taken: " + no_bus,
          .lid_engaged = true,
          .log = {"sleep mode: Keep awake with the lid closed",
                  "sleep: the sleep inhibitor could not be taken: " + no_bus},
          .switch_calls = {"disablesleep 1"},
          .summary = "Sleep: kept awake, even with the lid closed (see the app's log)"}},
        {"no rule and no assertion: lid wanted, normal in force",
         {},
         {.assertion_error = no_bus},
         SleepMode::keep_awake_lid_closed,
         {.effective = SleepMode::normal,
          .problem = "the sleep inhibitor could not be taken: " + no_bus,
          .log = {"sleep mode: Normal", "sleep: the sleep inhibitor could not be taken: " + no_bus},
          .summary = "Sleep: as usual (lid-closed mode not available on Linux)"}},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RuntimeState runtime;
        // Must be set before the Core is built, since the fixture hands the runtime state to its
        // constructor.
        runtime.lid_engaged = row.before.engaged_by_last_run;
        CoreFixture f(Settings{}, runtime);
        if (row.before.applied) {
            // Only the rule differs from the defaults, so both the switch and the assertion
            // succeed here whatever the row scripts for the measured call.
            script(*f.power, System{.rule = true});
            (void)apply_sleep_mode(*f.core, *row.before.applied);
        }
        // A baseline taken after the preparation: 1 when a lid-closed mode was applied before, 0
        // on a fresh Core.
        const int created_before = f.power->created();
        // Both drains discard what the preparation logged and called. Without them a row that
        // starts from lid closed would also see the earlier "disablesleep 1".
        f.new_log_lines();
        f.power->take_calls();
        script(*f.power, row.system);

        const SleepView view = apply_sleep_mode(*f.core, row.wanted);

        EXPECT_EQ(view.wanted, row.wanted);
        EXPECT_EQ(view.effective, row.expect.effective);
        EXPECT_EQ(view.problem, row.expect.problem);
        EXPECT_EQ(view.lid_available, row.system.rule);
        EXPECT_EQ(view.disabled_elsewhere, row.expect.disabled_elsewhere);
        EXPECT_EQ(f.power->live(), row.expect.assertions_held);
        // The live count alone cannot tell a kept assertion from one released and taken anew, as
        // both end at 1. The created count can: it stays at 1 when kept and would reach 2 when
        // replaced.
        if (row.before.applied && *row.before.applied != SleepMode::normal &&
            row.expect.assertions_held == 1) {
            EXPECT_EQ(f.power->created(), created_before) << "a held assertion is kept";
        }
        EXPECT_EQ(f.new_log_lines(), row.expect.log);
        EXPECT_EQ(switch_calls(f.power->take_calls()), row.expect.switch_calls);
        EXPECT_EQ(sleep_summary(view), row.expect.summary);

        // Held over the next two checks, so the flag and the rebuilt view come from the same
        // state.
        auto power = f.core->power.lock();
        EXPECT_EQ(power->lid_engaged, row.expect.lid_engaged);
        // sleep_view gets nothing but the stored state, so equality shows that everything in the
        // returned view, the problem text included, was also kept there.
        EXPECT_EQ(sleep_view(*power), view);
        power.unlock();
        // The flag lives in the power state, the runtime state and the state file, and all three
        // must agree. A later run learns from the saved one that it has a switch to turn back.
        EXPECT_EQ(f.core->runtime.copy().lid_engaged, row.expect.lid_engaged);
        auto file = f.state_file();
        // An empty or unparsable state file also arrives here as nullopt. ASSERT leaves the whole
        // test, so the rows after a failing one are not run.
        ASSERT_TRUE(file.has_value()) << "state.json is written on every application";
        EXPECT_EQ(file->lid_engaged, row.expect.lid_engaged);
    }
}

TEST(ApplySleepMode, TheSameModeTwiceLogsOnceAndKeepsTheAssertion) {
    CoreFixture f;
    (void)apply_sleep_mode(*f.core, SleepMode::keep_awake_on_ac);
    (void)apply_sleep_mode(*f.core, SleepMode::keep_awake_on_ac);
    // The log was not drained between the two calls, so this single line covers both of them.
    EXPECT_EQ(f.new_log_lines(), std::vector<std::string>{"sleep mode: Keep awake"});
    EXPECT_EQ(f.power->created(), 1);
    EXPECT_EQ(f.power->live(), 1);
    // Being at the front also shows that no switch call or pmset read was recorded ahead of the
    // assertion.
    EXPECT_EQ(f.power->take_calls().front(), "assert kiv keeps the computer awake");

    (void)apply_sleep_mode(*f.core, SleepMode::normal);
    EXPECT_EQ(f.power->live(), 0) << "normal releases the assertion";
}

// The wanted and effective modes are the same both times and only the error text differs. That is
// enough for the mode line to be logged again together with the problem.
TEST(ApplySleepMode, AChangedProblemTextIsLoggedAgain) {
    CoreFixture f;
    f.power->rule = true;
    f.power->disablesleep_on_error = "first";
    (void)apply_sleep_mode(*f.core, SleepMode::keep_awake_lid_closed);
    // Drops the lines about "first", leaving just what the second application adds.
    f.new_log_lines();
    f.power->disablesleep_on_error = "second";
    (void)apply_sleep_mode(*f.core, SleepMode::keep_awake_lid_closed);
    EXPECT_EQ(f.new_log_lines(),
              (std::vector<std::string>{"sleep mode: Keep awake",
                                        "sleep: pmset disablesleep 1 failed (second); keeping "
                                        "awake with a systemd-logind sleep inhibitor instead"}));
}

// Works on a bare PowerState without a Core, so it shows the function's own effect on the flag and
// its return value.
TEST(ReenableSleep, OutcomesUnderTheCallersLock) {
    struct Case {
        std::optional<std::string> off_error = std::nullopt;
        SleepDisabled pmset;
        bool engaged_after;
        std::optional<std::string> message = std::nullopt;
    };
    // When the switch call fails, pmset decides. An answer of no means sleep is on already, so the
    // flag is cleared without a message; yes and unknown both keep the flag and return the command
    // to run by hand.
    const Case cases[] = {
        {.pmset = SleepDisabled::yes, .engaged_after = false},
        {.off_error = "denied", .pmset = SleepDisabled::no, .engaged_after = false},
        {.off_error = "denied",
         .pmset = SleepDisabled::yes,
         .engaged_after = true,
         .message = "could not re-enable sleep (denied); run: sudo pmset -a disablesleep 0"},
        {.off_error = "denied",
         .pmset = SleepDisabled::unknown,
         .engaged_after = true,
         .message = "could not re-enable sleep (denied); run: sudo pmset -a disablesleep 0"},
    };
    for (const Case& c : cases) {
        FakePower power;
        power.disablesleep_off_error = c.off_error;
        power.pmset = c.pmset;
        PowerState state;
        // Starts engaged in every case, so a false afterwards can only come from reenable_sleep
        // clearing it.
        state.lid_engaged = true;
        EXPECT_EQ(reenable_sleep(power, state), c.message);
        EXPECT_EQ(state.lid_engaged, c.engaged_after);
    }
}

// The fake has no rule by default, so the request falls back to keeping awake while the settings
// must still hold what was asked for.
TEST(ChangeSleepMode, StoresTheWantedModeEvenWhenItCannotBeHad) {
    CoreFixture f;
    const SleepView view = change_sleep_mode(*f.core, SleepMode::keep_awake_lid_closed);
    EXPECT_EQ(view.effective, SleepMode::keep_awake_on_ac);
    EXPECT_EQ(f.core->settings.copy().sleep_mode, SleepMode::keep_awake_lid_closed);
    // Reads the file back through the parser, since the copy in memory says nothing about what
    // reached the disk.
    auto saved = parse_settings(kiv::test::read_text(f.core->settings_path));
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->sleep_mode, SleepMode::keep_awake_lid_closed);
}

// The mode is passed in with the settings, so the Core knows it while no settings file exists yet.
// A file found afterwards could only come from an unneeded save.
TEST(ChangeSleepMode, TheSavedModeAgainReappliesButWritesNoFile) {
    Settings s;
    s.sleep_mode = SleepMode::keep_awake_on_ac;
    CoreFixture f(s);
    (void)change_sleep_mode(*f.core, SleepMode::keep_awake_on_ac);
    EXPECT_FALSE(std::filesystem::exists(f.core->settings_path));
    // Shows that skipping the save did not skip the application.
    EXPECT_EQ(f.core->power.lock()->effective, SleepMode::keep_awake_on_ac);
}

namespace {

// Holds the first thread that arrives until released.
class Gate {
public:
    // Stops every caller while the gate is closed; letting only the first one in is up to the
    // flags in the hooks that call it.
    void pass() {
        std::unique_lock lock(mutex_);
        // Counted under the mutex, which is given up only inside the wait, so once arrived()
        // returns true the thread is already waiting or the gate has been opened.
        ++arrived_;
        // The predicate covers spurious wake-ups and a release that came before the arrival; in
        // the latter case the call returns at once.
        cv_.wait(lock, [this]() { return open_; });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            // Never set back, so the gate stays open for later callers. Setting it under the mutex
            // keeps a thread from missing the notification between its check and its wait.
            open_ = true;
        }
        cv_.notify_all();
    }
    bool arrived() {
        std::lock_guard lock(mutex_);
        return arrived_ > 0;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
    int arrived_ = 0;
};

// The clock and rule-check hooks run on whichever thread calls them, and this tells them which one
// it is. The main thread keeps the empty role and is therefore never held.
thread_local const char* role = "";

// Whether a thread of this process sleeps (here: waits for a lock). The
// threads below do nothing else that sleeps between the points where the
// test looks at them.
bool asleep(pid_t tid) {
    // The line has the form "pid (name) state ...".
    const std::string stat =
        kiv::test::read_text("/proc/self/task/" + std::to_string(tid) + "/stat");
    // The name may itself contain spaces and parentheses, so the last one is searched for. In "12
    // (a) b) S 1" the state is found two characters after the second ")". Text without a ")" or
    // cut off right after it counts as not asleep.
    const std::size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

} // namespace

// The ticker reads the saved mode and then applies it; a change by the user
// in between must not be undone by the mode it read. The interleaving is
// pinned: the ticker is held right after it logged the new rule file (just
// before it reads the mode), the user's change is held inside its
// application, then the ticker goes on and the user's change ends. Once
// both are done the mode in force must be the one saved.
TEST(ChangeSleepMode, TheTickerNeverUndoesAConcurrentChange) {
    Settings s;
    s.sleep_mode = SleepMode::keep_awake_on_ac;
    CoreFixture f(s);
    FakeLoginItems login;
    (void)apply_sleep_mode(*f.core, SleepMode::keep_awake_on_ac); // rule not there yet
    f.new_log_lines();

    Gate ticker_logged; // the ticker, having logged the rule's arrival
    Gate user_in_apply; // the user's change, holding the power lock
    // The exchange in the hooks lets a thread be held only once; later log lines or rule checks of
    // the same thread run through.
    std::atomic<bool> ticker_held{false};
    std::atomic<bool> user_held{false};
    // The logger's clock doubles as a hook into the moment a line is logged, which stops the
    // ticker without any test code in the core. The fixed time is harmless, as time stamps are cut
    // off when lines are read back.
    f.core->logger->set_wall_clock([&]() -> std::int64_t {
        if (std::string_view(role) == "ticker" && !ticker_held.exchange(true)) {
            ticker_logged.pass();
        }
        return 1750000000;
    });
    // The fake calls this before taking its own mutex, so a user thread held here does not block
    // other calls on the fake.
    f.power->on_rule_check = [&]() {
        if (std::string_view(role) == "user" && !user_held.exchange(true)) {
            user_in_apply.pass();
        }
    };
    // Switched on only after the first application, so the ticker pass finds a change to log, and
    // before the threads start, as this field is written without a lock.
    f.power->rule = true;

    std::atomic<int> emitted{0};
    std::atomic<pid_t> ticker_tid{0};
    std::thread ticker([&]() {
        role = "ticker";
        // Stored before the pass begins, so it is set by the time the main thread sees the ticker
        // at its gate and later asks whether it sleeps.
        ticker_tid = ::gettid();
        ticker_pass(Ticker{*f.core, login, [&]() {
                               ++emitted;
                           }});
    });
    ASSERT_TRUE(kiv::test::wait_until([&]() { return ticker_logged.arrived(); }));

    std::thread user([&]() {
        role = "user";
        (void)change_sleep_mode(*f.core, SleepMode::normal);
    });
    ASSERT_TRUE(kiv::test::wait_until([&]() { return user_in_apply.arrived(); }));

    // The ticker goes on until it has to wait: for the user's change to
    // end, or (had it read the mode meanwhile) for the power lock.
    ticker_logged.release();
    ASSERT_TRUE(kiv::test::wait_until([&]() { return asleep(ticker_tid); }));
    // Opened only after the ticker was seen waiting; opening it earlier could let the user's
    // change finish first and the two would no longer overlap.
    user_in_apply.release();
    user.join();
    ticker.join();

    // The single pass emits once even though the mode changed while it was running.
    EXPECT_EQ(emitted.load(), 1);
    EXPECT_EQ(f.core->settings.copy().sleep_mode, SleepMode::normal);
    auto power = f.core->power.lock();
    EXPECT_EQ(power->wanted, SleepMode::normal);
    EXPECT_EQ(power->effective, SleepMode::normal);
    // Checked apart from the mode, because a held assertion would keep the computer awake even
    // with normal recorded as effective.
    EXPECT_FALSE(power->keep_awake) << "no assertion left over from the stale mode";
}
