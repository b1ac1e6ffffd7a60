// Update checks against a release server on the loopback host: what each
// outcome logs and shows, for a user who asked and for the daily check,
// the one-check-at-a-time rule and the daily check's memory of offers.

#include <gtest/gtest.h>

#include "integration/update_fixture.h"

namespace kiv::update_test {
namespace {

// Counts whole-line matches, not prefixes. The cast turns the signed result of std::count into the
// unsigned type the size comparisons use.
std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// By semantic version order 0.5.0-rc.1 comes before 0.5.0, so none of the three versions is newer
// than the running one.
TEST(UpdateCheck, NoNewerReleaseSaysSoOnlyToAUserWhoAsked) {
    // The same version, an older one and a pre-release of the running one.
    for (const char* version : {"0.5.0", "0.4.9", "0.5.0-rc.1"}) {
        // A new world for each version starts the log and the dialog list empty, so index 0 and
        // the exact log below hold in every round.
        UpdateWorld w;
        w.publish(version);
        // The last argument tells who asks: false is the daily check, true a user.
        update::check_for_update(w.app(), w.updates, false);
        ASSERT_TRUE(w.wait_log("updates: none")) << version;
        EXPECT_FALSE(w.checking());

        update::check_for_update(w.app(), w.updates, true);
        const DialogRecord d = w.wait_dialog(0);
        EXPECT_EQ(d.message.title, "Update kiv");
        EXPECT_EQ(d.message.kind, ui::MessageKind::info);
        EXPECT_EQ(d.message.text, "kiv 0.5.0 is the newest version.");
        EXPECT_TRUE(d.message.buttons.empty());
        EXPECT_EQ(w.log(), (std::vector<std::string>{"updates: none", "updates: none"}));
        // A single dialog after two checks shows that the daily one opened none; both wrote the
        // same log line.
        EXPECT_EQ(w.dialogs().size(), 1u) << version;
        EXPECT_EQ(w.server.hits(UpdateWorld::artifact_path(version)), 0);
    }
}

// The cases share one world, so log lines and dialogs pile up from case to case and the expected
// counts grow with them.
TEST(UpdateCheck, AFailedCheckIsLoggedAndShownOnlyToAUserWhoAsked) {
    UpdateWorld w;
    struct Case {
        std::function<void()> arrange;
        std::string reason;
    };
    const std::string manifest_url = w.server.url(manifest_path);
    // Each answer gets one step further than the one before: the HTTP status, the JSON, the
    // version, then the entry for this platform. The "next" manifest has no platforms either, yet
    // the version is the reason expected, so the version must be judged first.
    const std::vector<Case> cases = {
        {[&] { w.server.serve(manifest_path, 404, "gone"); }, manifest_url + " answered HTTP 404"},
        {[&] { w.server.serve(manifest_path, 200, "<html>"); },
         "the release manifest is not valid JSON"},
        {[&] { w.server.serve(manifest_path, 200, R"({"version":"next","platforms":{}})"); },
         "the release manifest's version cannot be compared: \"next\" is not a semantic "
         "version"},
        {[&] { w.server.serve(manifest_path, 200, R"({"version":"0.6.0","platforms":{}})"); },
         "the release kiv 0.6.0 has no download for " + update::updater::platform_key()},
    };
    // The number of dialogs so far, which is also the index of the next one. Only the user's check
    // in each round adds to it.
    std::size_t shown = 0;
    for (const Case& c : cases) {
        c.arrange();
        update::check_for_update(w.app(), w.updates, false);
        ASSERT_TRUE(w.wait_log("updates: the check failed: " + c.reason)) << c.reason;
        EXPECT_EQ(w.dialogs().size(), shown);

        update::check_for_update(w.app(), w.updates, true);
        // The old value of `shown` is the index waited for; the increment then makes it the count
        // the next round's daily check must leave unchanged.
        const DialogRecord d = w.wait_dialog(shown++);
        EXPECT_EQ(d.message.kind, ui::MessageKind::error);
        EXPECT_EQ(d.message.title, "Update kiv");
        EXPECT_EQ(d.message.text, "kiv could not look for an update: " + c.reason);
        EXPECT_FALSE(w.checking());
        // One line from the daily check and one from the user's. The reasons differ between cases,
        // so lines of earlier rounds are not counted.
        EXPECT_EQ(count(w.log(), "updates: the check failed: " + c.reason), 2u);
    }
    EXPECT_FALSE(w.offered());
}

TEST(UpdateCheck, ANewerReleaseIsOfferedWithTheInstallPrompt) {
    UpdateWorld w;
    w.publish("0.6.0");
    update::check_for_update(w.app(), w.updates, true);
    const DialogRecord d = w.wait_dialog(0);
    EXPECT_EQ(d.message.title, "Update kiv");
    EXPECT_EQ(d.message.kind, ui::MessageKind::info);
    EXPECT_EQ(d.message.text,
              "kiv 0.6.0 is available; this is kiv 0.5.0.\n\nInstall it now? kiv quits and opens "
              "again: the hub it runs restarts, and open chat windows close.");
    EXPECT_EQ(d.message.buttons, (std::vector<std::string>{"Install and Restart", "Later"}));
    EXPECT_EQ(w.log(), std::vector<std::string>{"updates: kiv 0.6.0 is available"});
    // The prompt is open, the check is over; nothing was downloaded.
    EXPECT_FALSE(w.checking());
    // A user's check leaves `offered` empty even though it prompted; only an offer by the daily
    // check is remembered.
    EXPECT_FALSE(w.offered());
    EXPECT_EQ(w.server.hits(UpdateWorld::artifact_path("0.6.0")), 0);
}

// The signature's key, trusted comment and signed version are all judged during the check, before
// any download. In minisign the trusted comment has a signature of its own that does not cover the
// file directly, so it can be verified without fetching the program.
TEST(UpdateCheck, AReleaseThatWouldBeRefusedIsNotOfferedAndCostsNoDownload) {
    UpdateWorld w;
    // Signs the same body and comment as the world's own key would, so the key is the only thing
    // wrong in the first case.
    TestSigningKey stranger;
    const std::string body = UpdateWorld::program_for("0.6.0");
    const std::string comment = UpdateWorld::comment_for("0.6.0");
    struct Case {
        std::string name;
        std::string signature;
        std::string reason;
    };
    // The second case carries the expected key id and so gets past the key id comparison, failing
    // only at the trusted comment. The 0.5.9 case is signed with the right key, but its comment
    // names a version other than the one published.
    const std::vector<Case> cases = {
        {"another key", stranger.sign(body, comment),
         "the signature was made with another key (key id " +
             update::updater::key_id_text(stranger.key_id()) + ", expected " +
             update::updater::key_id_text(w.key.key_id()) + ")"},
        {"another key claiming ours", stranger.sign_claiming(body, comment, true, w.key.key_id()),
         "the signature's trusted comment does not verify"},
        {"minisign's own comment", w.key.sign(body, "timestamp:1765000000\tfile:kiv-app"),
         "the signature does not name the version it was signed for, and requireSignedVersion "
         "is set"},
        {"another version", w.key.sign(body, UpdateWorld::comment_for("0.5.9")),
         "the signature was made for version 0.5.9, not 0.6.0 (requireSignedVersion)"},
        {"no signature", "", "the signature is not a minisign signature"},
        {"not a signature", "untrusted comment: x\nnot base64\n",
         "the signature is not a minisign signature"},
    };
    // Counts finished cases and dialogs alike. After two cases it is 2 and the log has four lines,
    // so the next daily check is done logging at 2 * 2 + 1 = 5.
    std::size_t shown = 0;
    for (const Case& c : cases) {
        w.publish("0.6.0", c.signature);
        const std::string reason = "the release kiv 0.6.0 is refused: " + c.reason;
        update::check_for_update(w.app(), w.updates, false);
        // Each case logs twice: once for the daily check, once for the user's.
        ASSERT_TRUE(test::wait_until([&] { return w.log().size() == 2 * shown + 1; })) << c.name;
        // The last two cases share one reason, so waiting for the text alone could match the
        // earlier case's line; the line count above rules that out.
        EXPECT_EQ(w.log().back(), "updates: the check failed: " + reason) << c.name;
        // The user's check below would be turned away as "already looking" if the daily one had
        // not finished yet.
        ASSERT_TRUE(test::wait_until([&] { return !w.checking(); }));
        EXPECT_EQ(w.dialogs().size(), shown) << c.name;

        update::check_for_update(w.app(), w.updates, true);
        const DialogRecord d = w.wait_dialog(shown++);
        EXPECT_EQ(d.message.kind, ui::MessageKind::error) << c.name;
        EXPECT_EQ(d.message.text, "kiv could not look for an update: " + reason) << c.name;
        EXPECT_TRUE(d.message.buttons.empty()) << c.name;
        EXPECT_FALSE(w.checking());
    }
    // A download address that is not https is refused the same way.
    const nlohmann::json plain = {{"version", "0.6.0"},
                                  {"platforms",
                                   {{update::updater::platform_key(),
                                     {{"url", "http://kiv.app/download/kiv-app"},
                                      {"signature", encode_base64(w.key.sign(body, comment))}}}}}};
    // Served by hand because the address itself is under test. The signature is made with the
    // right key for the right version, which leaves the address as the only reason to refuse.
    w.server.serve(manifest_path, 200, plain.dump());
    update::check_for_update(w.app(), w.updates, true);
    // Six cases used dialogs 0 to 5, so this one is at index 6.
    EXPECT_EQ(w.wait_dialog(shown).message.text,
              "kiv could not look for an update: the release kiv 0.6.0 is refused: only https "
              "addresses are fetched, not http://kiv.app/download/kiv-app");

    EXPECT_FALSE(w.offered());
    EXPECT_EQ(w.server.hits(UpdateWorld::artifact_path("0.6.0")), 0);
    // The installed program is still the old one after all the refusals.
    EXPECT_EQ(w.program_text(), old_program);
}

TEST(UpdateCheck, TheDailyCheckOffersAVersionOncePerRunAUserAlways) {
    UpdateWorld w;
    w.publish("0.6.0");
    const std::string available = "updates: kiv 0.6.0 is available";

    // A version only a user's check offered is still offered once daily.
    update::check_for_update(w.app(), w.updates, true);
    // Waiting for each prompt before the next check keeps the checks from overlapping, as an
    // overlapping one would be refused.
    w.wait_dialog(0);
    update::check_for_update(w.app(), w.updates, false);
    w.wait_dialog(1);
    EXPECT_EQ(w.offered(), "0.6.0");

    // The next days log the release but ask no more.
    update::check_for_update(w.app(), w.updates, false);
    // The third such line, after the user's and the first daily check's. This check opens no
    // dialog, so the log is what shows that it got its answer.
    ASSERT_TRUE(test::wait_until([&] { return count(w.log(), available) == 3; }));
    ASSERT_TRUE(test::wait_until([&] { return !w.checking(); }));
    // Counted only once the check is over, so that a late prompt would not be missed.
    EXPECT_EQ(w.dialogs().size(), 2u);

    // A user who asks is asked every time, and `offered` stays.
    update::check_for_update(w.app(), w.updates, true);
    w.wait_dialog(2);
    EXPECT_EQ(w.offered(), "0.6.0");

    // Another version is offered again.
    w.publish("0.6.1");
    update::check_for_update(w.app(), w.updates, false);
    const DialogRecord d = w.wait_dialog(3);
    // Only the start is compared; the full prompt text is checked in the install prompt test.
    EXPECT_TRUE(d.message.text.starts_with("kiv 0.6.1 is available; this is kiv 0.5.0."));
    // The new version replaces 0.6.0 as the remembered one.
    EXPECT_EQ(w.offered(), "0.6.1");
}

TEST(UpdateCheck, ACheckWhileOneRunsIsRefusedAndTheNextRunsAtOnce) {
    UpdateWorld w;
    w.publish("0.5.0");
    w.server.hold(manifest_path);
    update::check_for_update(w.app(), w.updates, false);
    // The request has arrived but its answer is held back, so the first check is sure to be still
    // running when the next two start.
    ASSERT_TRUE(test::wait_until([&] { return w.server.hits(manifest_path) == 1; }));
    EXPECT_TRUE(w.checking());

    // A daily check passes silently; a user is told.
    update::check_for_update(w.app(), w.updates, false);
    update::check_for_update(w.app(), w.updates, true);
    const DialogRecord d = w.wait_dialog(0);
    EXPECT_EQ(d.message.kind, ui::MessageKind::info);
    EXPECT_EQ(d.message.text, "kiv is already looking for an update.");
    // Neither refused check logs anything, and the held one has no result yet.
    EXPECT_TRUE(w.log().empty());

    w.server.release();
    ASSERT_TRUE(w.wait_log("updates: none"));
    EXPECT_FALSE(w.checking());
    // Still one request: the refused checks were dropped, not queued to run later.
    EXPECT_EQ(w.server.hits(manifest_path), 1);
    update::check_for_update(w.app(), w.updates, true);
    // Index 1 also shows that the refused daily check opened no dialog; otherwise the user's
    // "already looking" message would be here.
    EXPECT_EQ(w.wait_dialog(1).message.text, "kiv 0.5.0 is the newest version.");
}

TEST(UpdateCheck, AnEndpointThatIsNotHttpsIsNeverAsked) {
    UpdateWorld w;
    nlohmann::ordered_json updater = nlohmann::ordered_json::object();
    updater["endpoints"] = nlohmann::ordered_json::array({"http://kiv.app/download/latest.json"});
    // The key is the world's own, so the endpoint is the only thing wrong with this configuration.
    updater["pubkey"] = w.key.pubkey_setting();
    nlohmann::ordered_json plugins = nlohmann::ordered_json::object();
    plugins["updater"] = updater;
    update::UpdaterConfig config{plugins, "kiv.app"};
    // The refusal comes when the updater is made, so there is no updater that could send a
    // request.
    auto made = update::make_updater(config, "0.5.0");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "the updater's endpoint cannot be used: only https addresses are "
                            "fetched, not http://kiv.app/download/latest.json");
    // The test-only loopback switch does not open other hosts.
    config.allow_loopback_http = true;
    // The switch lets plain http through for the loopback host only, which kiv.app is not.
    EXPECT_FALSE(update::make_updater(config, "0.5.0"));
}

} // namespace
} // namespace kiv::update_test
