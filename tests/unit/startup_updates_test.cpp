// The start of an update check: no key, one check at a time, the outcome
// reported; and the daily loop.

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/core.h"
#include "core/snapshot.h"
#include "platform/headless/headless_app.h"
#include "support/fake_hub.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "support/wait.h"
#include "unit/platform_fixture.h"
#include "unit/startup_fixture.h"
#include "update/updates.h"

namespace kiv::startup_test {
namespace {

namespace ui = platform::ui;
using json = nlohmann::ordered_json;
using platform::headless::DialogRecord;

// The key is taken as JSON rather than as a string, so the tests can also put a number or a null
// where text belongs. Everything else in the configuration stays the same.
json plugins_with_key(json key) {
    json updater = json::object();
    updater["endpoints"] = json::array({"https://kiv.app/download/latest.json"});
    updater["pubkey"] = std::move(key);
    updater["requireSignedVersion"] = true;
    json all = json::object();
    all["updater"] = std::move(updater);
    return all;
}

struct UpdateApp : test::TestApp {
    explicit UpdateApp(json plugins, bool check_updates = true)
        : TestApp(app_options(std::move(plugins), check_updates)) {}

    std::vector<DialogRecord> dialogs() { return run->backend().dialogs(); }
    // Returns a copy, so the flag's lock is not held while a test compares it.
    bool checking() { return updates->checking.copy(); }

    // Static because it runs in the initialiser for the base class, before this object's own part
    // exists.
    static test::TestAppOptions app_options(json plugins, bool check_updates) {
        test::TestAppOptions o;
        o.core.settings.check_updates = check_updates;
        o.chats = false;
        o.updater = update::UpdaterConfig{std::move(plugins), "kiv.app"};
        return o;
    }
};

// Each unusable shape has to give an empty result rather than an exception: no updater, an updater
// that is text, an object without a key, a number, a null, and white space alone. A usable key
// comes back unchanged.
TEST(UpdaterKey, OnlyANonBlankTextCounts) {
    EXPECT_FALSE(update::updater_pubkey(json::object()));
    EXPECT_FALSE(update::updater_pubkey(json{{"updater", "key"}}));
    EXPECT_FALSE(update::updater_pubkey(json{{"updater", json::object()}}));
    EXPECT_FALSE(update::updater_pubkey(plugins_with_key(5)));
    EXPECT_FALSE(update::updater_pubkey(plugins_with_key(nullptr)));
    EXPECT_FALSE(update::updater_pubkey(plugins_with_key(" \t\n ")));
    EXPECT_EQ(update::updater_pubkey(plugins_with_key("UldTIGtleQ==")), "UldTIGtleQ==");
}

TEST(CheckForUpdate, WithoutAKeyLogsAndTellsOnlyAUserWhoAsked) {
    UpdateApp a(plugins_with_key("   "));
    // The last argument says whether a user asked. Both kinds of call log the missing key, but
    // only an asked one may open a dialog.
    update::check_for_update(a.app(), a.updates, false);
    EXPECT_EQ(a.log(), std::vector<std::string>{update::no_key_log_line});
    EXPECT_TRUE(a.dialogs().empty());

    update::check_for_update(a.app(), a.updates, true);
    ASSERT_TRUE(test::wait_until([&] { return a.dialogs().size() == 1; }));
    const DialogRecord d = a.dialogs().front();
    EXPECT_EQ(d.message.title, "Update kiv");
    EXPECT_EQ(d.message.kind, ui::MessageKind::info);
    EXPECT_EQ(d.message.text,
              "This build of kiv cannot update itself: it has no updater key. Release builds from "
              "kiv.app/download have one; a build from the checkout is updated by building it "
              "again.");
    // One line from each call: asking by hand does not replace the log entry with the dialog.
    EXPECT_EQ(a.log().size(), 2u);
    // Giving up for want of a key must not leave the flag set, or later checks would be refused as
    // already running.
    EXPECT_FALSE(a.checking());
}

TEST(CheckForUpdate, ARunningCheckRefusesAnotherWithoutALogLine) {
    UpdateApp a(plugins_with_key("UldTIGtleQ=="));
    *a.updates->checking.lock() = true;
    // The flag was set by hand, so both calls meet a check that appears to be running. The unasked
    // one is dropped silently and the asked one gets a dialog.
    update::check_for_update(a.app(), a.updates, false);
    update::check_for_update(a.app(), a.updates, true);
    ASSERT_TRUE(test::wait_until([&] { return a.dialogs().size() == 1; }));
    EXPECT_EQ(a.dialogs().front().message.text, "kiv is already looking for an update.");
    EXPECT_TRUE(a.log().empty());
    // A refused call must not clear the flag, which belongs to the check that set it.
    EXPECT_TRUE(a.checking());
}

TEST(CheckForUpdate, ACheckReportsItsOutcomeAndFreesTheFlag) {
    UpdateApp a(plugins_with_key("UldTIGtleQ=="));
    update::check_for_update(a.app(), a.updates, true);
    ASSERT_TRUE(test::wait_until([&] { return a.dialogs().size() == 1; }));
    // Read without waiting, so the flag has to be freed before the dialog appears and not after
    // it.
    EXPECT_FALSE(a.checking());
    const DialogRecord d = a.dialogs().front();
    EXPECT_EQ(d.message.title, "Update kiv");
    EXPECT_EQ(d.message.kind, ui::MessageKind::error);
    // The key is base64, but not of a minisign public key.
    const std::string reason =
        "the updater's public key cannot be used: the public key is not a minisign public key";
    EXPECT_EQ(d.message.text, "kiv could not look for an update: " + reason);
    EXPECT_EQ(a.log(), std::vector<std::string>{"updates: the check failed: " + reason});

    // A daily check says it only in the log; the next check may start.
    update::check_for_update(a.app(), a.updates, false);
    ASSERT_TRUE(test::wait_until([&] { return a.log().size() == 2; }));
    // Still the single dialog from the first call. The second log line proves that this check
    // really ran, which needs the flag to have been freed.
    EXPECT_EQ(a.dialogs().size(), 1u);
}

// The settings window says the build looks by itself only when it can.
TEST(CheckForUpdate, TheSnapshotSaysAReleaseBuildOnlyWithAKey) {
    const std::string key = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNTM4QzBDOTYxOUVB"
                            "RDZDNApSV1RFMXVvWmxneU1VejNOYXUzdFYrbjdodHkyMXJ2ZUF5cDl0VjFmS2hpQ1gx"
                            "d1IzSm9CU00zbAo=";
    // No value for plugins means a build with no updater configuration, as distinct from one whose
    // key is blank. Both have to count as not being a release build.
    struct Case {
        std::optional<json> plugins;
        bool release_build;
    };
    const std::vector<Case> cases = {
        {std::nullopt, false},
        {plugins_with_key(""), false},
        {plugins_with_key("  "), false},
        {plugins_with_key(key), true},
    };
    // Each case gets a world of its own, because the updater configuration has to be set before
    // the start.
    for (const Case& c : cases) {
        StartWorld w;
        w.updater_plugins = c.plugins;
        ASSERT_TRUE(w.start()) << w.start_error;
        EXPECT_EQ(core::build_snapshot(*w.core()).updates.release_build, c.release_build)
            << (c.plugins ? c.plugins->dump() : "no updater");
    }
}

// A sleep that records what it was asked and ends the loop at its third
// call.
struct CountedSleep {
    // Shared with the sleep function, which captures its own copy of the pointer. The update
    // thread can therefore still write to the journal after this object is gone.
    std::shared_ptr<platform::test_support::Journal> asked =
        std::make_shared<platform::test_support::Journal>();
    update::UpdateLoopTimings timings() {
        update::UpdateLoopTimings t;
        t.first_wait = std::chrono::seconds(60);
        t.period = std::chrono::seconds(86400);
        t.sleep = [asked = asked](std::chrono::steady_clock::duration d) {
            asked->add(std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
            // The call has already been added, so a size of 3 means this is the third. The
            // exception is the way out of a loop that otherwise goes on; the thread then logs that
            // it stopped.
            if (asked->size() == 3) {
                throw std::runtime_error("enough");
            }
        };
        return t;
    }
};

TEST(UpdateLoop, WaitsAMinuteThenChecksDailyWhileChecksAreOn) {
    UpdateApp a(plugins_with_key(""));
    CountedSleep sleep;
    update::spawn_update_thread(a.run->handle(), a.updates, sleep.timings());
    ASSERT_TRUE(test::wait_until([&] { return sleep.asked->size() == 3; }));
    // The loop sleeps 60 seconds, checks, sleeps 86400 (one day), checks, and is stopped in the
    // third sleep. Three sleeps therefore enclose exactly two checks.
    EXPECT_EQ(sleep.asked->lines(), (std::vector<std::string>{"60", "86400", "86400"}));
    // Two daily checks, each meeting the missing key.
    ASSERT_TRUE(test::wait_until([&] { return a.log().size() >= 3; }));
    const auto log = a.log();
    EXPECT_EQ(log[0], update::no_key_log_line);
    EXPECT_EQ(log[1], update::no_key_log_line);
}

TEST(UpdateLoop, ChecksNothingWhileChecksAreOff) {
    UpdateApp a(plugins_with_key(""), false);
    CountedSleep sleep;
    update::spawn_update_thread(a.run->handle(), a.updates, sleep.timings());
    ASSERT_TRUE(test::wait_until([&] { return !a.log().empty(); }));
    // The thread ends only in its third sleep, so the loop kept its rhythm with checks off. A
    // check would have logged the missing key first, which makes this single line proof that none
    // ran.
    EXPECT_EQ(a.log(), std::vector<std::string>{"updates: the update thread stopped"});
}

} // namespace
} // namespace kiv::startup_test
