/*
 * Runs single ticker passes against fakes and checks what they change, log and push. A test sets
 * up a Core as it stands after startup, then alters what the fake login items or the fake power
 * controller will answer, and calls pass(). The returned flags tell which of the two changed, the
 * counter in the fixture tells how many snapshots went out, and new_log_lines() gives the lines
 * written since it was last called. A second pass with the same answers has to stay quiet.
 */
#include <gtest/gtest.h>

#include "core/sleep.h"
#include "core/ticker.h"
#include "core_fixture.h"

using namespace kiv::core;
using kiv::test::CoreFixture;
using kiv::test::FakeLoginItems;
namespace status = kiv::platform::login_item_status;

namespace {

// A Core as the setup step leaves it: login status read once, the saved
// sleep mode applied once.
struct TickerFixture : CoreFixture {
    explicit TickerFixture(SleepMode mode, bool rule, LoginStatus login_status)
        : CoreFixture(with_mode(mode), RuntimeState{}, login_status) {
        // The rule has to be in place before the mode is applied, as the effective mode depends on
        // it: the lid-closed mode without the rule ends up as keep_awake_on_ac.
        power->rule = rule;
        (void)apply_sleep_mode(*core, mode);
        // Takes the lines the setup wrote, so that the first check in a test sees just those of
        // its own passes.
        new_log_lines();
    }

    TickerPass pass() {
        // The counter lives in the fixture, not in the Ticker made here, so it adds up over
        // several passes.
        return ticker_pass(Ticker{*core, login, [this]() {
                                      ++emitted;
                                  }});
    }

    static Settings with_mode(SleepMode mode) {
        Settings s;
        s.sleep_mode = mode;
        return s;
    }

    FakeLoginItems login;
    int emitted = 0;
};

} // namespace

TEST(Ticker, LoginStatusNumbersMapAsTheSystemDefinesThem) {
    EXPECT_EQ(login_status_from_system(status::not_registered), LoginStatus::not_registered);
    EXPECT_EQ(login_status_from_system(status::enabled), LoginStatus::enabled);
    EXPECT_EQ(login_status_from_system(status::requires_approval), LoginStatus::requires_approval);
    EXPECT_EQ(login_status_from_system(status::not_found), LoginStatus::not_found);
    // Numbers outside the known four read as not_found, on either side of the range.
    EXPECT_EQ(login_status_from_system(7), LoginStatus::not_found);
    EXPECT_EQ(login_status_from_system(-1), LoginStatus::not_found);
}

TEST(Ticker, QuietPassesPushNothingAndLogNothing) {
    TickerFixture f(SleepMode::keep_awake_on_ac, false, LoginStatus::not_registered);
    f.login.answer = status::not_registered;
    for (int i = 0; i < 60; ++i) { // five quiet minutes
        const TickerPass p = f.pass();
        EXPECT_FALSE(p.emitted);
    }
    EXPECT_EQ(f.emitted, 0);
    EXPECT_TRUE(f.new_log_lines().empty());
}

TEST(Ticker, ApprovedLoginItemPushesASnapshotWithoutALogLine) {
    TickerFixture f(SleepMode::normal, false, LoginStatus::requires_approval);
    // The lock is a temporary that ends with this statement, so the pass below can take it.
    f.core->login.lock()->problem = "an earlier failure";
    f.login.answer = status::enabled;

    const TickerPass p = f.pass();
    EXPECT_TRUE(p.login_changed);
    EXPECT_FALSE(p.rule_changed);
    EXPECT_EQ(f.emitted, 1);
    EXPECT_TRUE(f.new_log_lines().empty());
    auto login = f.core->login.lock();
    EXPECT_EQ(login->status, LoginStatus::enabled);
    EXPECT_EQ(login->problem, "an earlier failure") << "the ticker leaves the problem alone";
    // Released before the next pass, which needs the same login state.
    login.unlock();

    f.pass();
    EXPECT_EQ(f.emitted, 1) << "unchanged status pushes nothing";
}

TEST(Ticker, InstalledRuleAppliesTheLidClosedModeOnce) {
    TickerFixture f(SleepMode::keep_awake_lid_closed, false, LoginStatus::not_registered);
    // The lid-closed mode is asked for, but without the rule the setup settles for the weaker one.
    EXPECT_EQ(f.core->power.lock()->effective, SleepMode::keep_awake_on_ac);

    f.power->rule = true;
    const TickerPass p = f.pass();
    EXPECT_TRUE(p.rule_changed);
    EXPECT_EQ(f.emitted, 1);
    EXPECT_EQ(f.new_log_lines(),
              (std::vector<std::string>{"the lid-closed sudoers rule is installed",
                                        "sleep mode: Keep awake with the lid closed"}));
    auto power = f.core->power.lock();
    EXPECT_EQ(power->effective, SleepMode::keep_awake_lid_closed);
    EXPECT_TRUE(power->lid_available);
    EXPECT_TRUE(power->lid_engaged);
    power.unlock();

    f.pass();
    EXPECT_EQ(f.emitted, 1);
    EXPECT_TRUE(f.new_log_lines().empty()) << "the rule's line is written once per change";
}

TEST(Ticker, RemovedRuleFallsBackToACPower) {
    TickerFixture f(SleepMode::keep_awake_lid_closed, true, LoginStatus::not_registered);
    EXPECT_EQ(f.core->power.lock()->effective, SleepMode::keep_awake_lid_closed);

    f.power->rule = false;
    f.pass();
    EXPECT_EQ(f.emitted, 1);
    // One text in two places: stored as the problem as it stands, and logged with "sleep: " in
    // front.
    const std::string missing = "the lid-closed mode is not available on Linux; keeping awake with "
                                "a systemd-logind sleep inhibitor instead";
    EXPECT_EQ(f.new_log_lines(),
              (std::vector<std::string>{"the lid-closed sudoers rule is gone",
                                        "sleep mode: Keep awake", "sleep: " + missing}));
    auto power = f.core->power.lock();
    EXPECT_EQ(power->effective, SleepMode::keep_awake_on_ac);
    EXPECT_EQ(power->problem, missing);
    EXPECT_FALSE(power->lid_engaged) << "the switch was set back";
}

TEST(Ticker, BothChangesInOnePassPushOneSnapshot) {
    TickerFixture f(SleepMode::normal, false, LoginStatus::not_registered);
    f.power->rule = true;
    f.login.answer = status::enabled;
    const TickerPass p = f.pass();
    EXPECT_TRUE(p.rule_changed);
    EXPECT_TRUE(p.login_changed);
    // Two flags are set but one snapshot carries both changes. The login change writes no line, so
    // the rule's is the sole one below.
    EXPECT_EQ(f.emitted, 1);
    EXPECT_EQ(f.new_log_lines(),
              std::vector<std::string>{"the lid-closed sudoers rule is installed"})
        << "re-applying normal changes nothing else";
}
