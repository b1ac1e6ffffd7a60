// Installing an offered release: a good signature replaces the program file
// and restarts the app; every refused signature and every failed download
// leaves the program file as it was and nothing beside it; the answers that
// install nothing.

#include <gtest/gtest.h>

#include "integration/update_fixture.h"

namespace kiv::update_test {
namespace {

// Checks as a user would and waits for the prompt (the i-th dialog).
DialogRecord offer(UpdateWorld& w, std::size_t i) {
    update::check_for_update(w.app(), true);
    return w.wait_dialog(i);
}

TEST(UpdateInstall, AGoodSignatureInstallsTheReleaseAndRestarts) {
    for (bool prehashed : {true, false}) {
        UpdateWorld w;
        w.publish("0.6.0", std::nullopt, prehashed);
        w.answer(offer(w, 0), true);

        ASSERT_EQ(w.run->wait_exit(), ui::restart_exit_code) << prehashed;
        EXPECT_EQ(w.program_text(), UpdateWorld::program_for("0.6.0"));
        EXPECT_EQ(w.program_mode(), 0755u);
        EXPECT_TRUE(w.leftovers().empty());
        // The orderly quit ran before the restart.
        EXPECT_EQ(w.log(), (std::vector<std::string>{"updates: kiv 0.6.0 is available",
                                                     "updates: installing kiv 0.6.0",
                                                     "updates: installed; restarting",
                                                     "kiv quit; normal sleep restored"}));
        EXPECT_TRUE(w.chats->quitting);
    }
}

TEST(UpdateInstall, ARefusedSignatureLeavesTheProgramAsItWas) {
    UpdateWorld w;
    TestSigningKey stranger;
    const std::string body = UpdateWorld::program_for("0.6.0");
    struct Case {
        std::string name;
        std::string signature;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"another file", w.key.sign(body + "tampered", UpdateWorld::comment_for("0.6.0")),
         "the signature does not verify with the updater's public key"},
        {"another key", stranger.sign(body, UpdateWorld::comment_for("0.6.0")),
         "the signature was made with another key (key id " +
             platform::updater::key_id_text(stranger.key_id()) + ", expected " +
             platform::updater::key_id_text(w.key.key_id()) + ")"},
        {"another key claiming ours",
         stranger.sign_claiming(body, UpdateWorld::comment_for("0.6.0"), true, w.key.key_id()),
         "the signature's trusted comment does not verify"},
        {"no version", w.key.sign(body, "timestamp:1765000000\tfile:kiv-app"),
         "the signature does not name the version it was signed for, and requireSignedVersion "
         "is set"},
        {"another version", w.key.sign(body, UpdateWorld::comment_for("0.5.9")),
         "the signature was made for version 0.5.9, not 0.6.0 (requireSignedVersion)"},
        {"no signature", "", "the signature is not a minisign signature"},
    };
    std::size_t dialogs = 0;
    for (const Case& c : cases) {
        w.publish("0.6.0", c.signature);
        w.answer(offer(w, dialogs++), true);
        const DialogRecord error = w.wait_dialog(dialogs++);
        EXPECT_EQ(error.message.kind, ui::MessageKind::error) << c.name;
        EXPECT_EQ(error.message.title, "Update kiv");
        EXPECT_EQ(error.message.text, "The update could not be installed: " + c.reason) << c.name;
        EXPECT_TRUE(w.wait_log("updates: the installation failed: " + c.reason)) << c.name;

        EXPECT_EQ(w.program_text(), old_program) << c.name;
        EXPECT_EQ(w.program_mode(), 0755u);
        EXPECT_TRUE(w.leftovers().empty()) << c.name;
        EXPECT_FALSE(w.checking()) << c.name;
        EXPECT_TRUE(w.run->running());
    }
    // A release without a signature is refused before anything is fetched.
    EXPECT_EQ(w.server.hits(UpdateWorld::artifact_path("0.6.0")),
              static_cast<int>(cases.size()) - 1);
}

TEST(UpdateInstall, AFailedDownloadLeavesNothingHalfWritten) {
    UpdateWorld w;
    const std::string body = UpdateWorld::program_for("0.6.0") + std::string(100000, '#');
    const std::string signature = w.key.sign(body, UpdateWorld::comment_for("0.6.0"));
    const std::string url = w.server.url(UpdateWorld::artifact_path("0.6.0"));
    struct Case {
        std::function<void()> serve;
        std::string reason_start;
    };
    const std::vector<Case> cases = {
        {[&] { w.server.serve_cut(UpdateWorld::artifact_path("0.6.0"), body, 50000); },
         "the download failed: " + url + " could not be fetched: "},
        {[&] { w.server.serve(UpdateWorld::artifact_path("0.6.0"), 500, "oops"); },
         "the download failed: " + url + " answered HTTP 500"},
    };
    std::size_t dialogs = 0;
    for (const Case& c : cases) {
        w.publish_manifest("0.6.0", signature);
        c.serve();
        w.answer(offer(w, dialogs++), true);
        const DialogRecord error = w.wait_dialog(dialogs++);
        EXPECT_TRUE(
            error.message.text.starts_with("The update could not be installed: " + c.reason_start))
            << error.message.text;
        EXPECT_EQ(w.program_text(), old_program);
        EXPECT_TRUE(w.leftovers().empty());
        EXPECT_FALSE(w.checking());
    }

    // Once the site serves it whole, the same release installs.
    w.server.serve(UpdateWorld::artifact_path("0.6.0"), 200, body);
    w.answer(offer(w, dialogs), true);
    ASSERT_EQ(w.run->wait_exit(), ui::restart_exit_code);
    EXPECT_EQ(w.program_text(), body);
    EXPECT_TRUE(w.leftovers().empty());
}

TEST(UpdateInstall, LaterInstallsNothingAndTheDailyCheckDoesNotAskAgain) {
    UpdateWorld w;
    w.publish("0.6.0");
    update::check_for_update(w.app(), false);
    w.answer(w.wait_dialog(0), false);
    update::check_for_update(w.app(), false);
    ASSERT_TRUE(test::wait_until([&] { return w.log().size() == 2; }));
    ASSERT_TRUE(test::wait_until([&] { return !w.checking(); }));
    // Closing the prompt without a choice counts as Later.
    const DialogRecord asked = offer(w, 1);
    ASSERT_TRUE(w.run->backend().answer_dialog(asked.dialog, ui::DialogAnswer{}));
    ASSERT_TRUE(w.run->backend().settle());

    EXPECT_EQ(w.dialogs().size(), 2u);
    EXPECT_EQ(w.log(), std::vector<std::string>(3, "updates: kiv 0.6.0 is available"));
    EXPECT_EQ(w.server.hits(UpdateWorld::artifact_path("0.6.0")), 0);
    EXPECT_EQ(w.program_text(), old_program);
    EXPECT_FALSE(w.checking());
}

TEST(UpdateInstall, AnAcceptedAnswerWhileACheckOrInstallRunsIsDropped) {
    UpdateWorld w;
    w.publish("0.6.0");
    const DialogRecord first = offer(w, 0);
    const DialogRecord second = offer(w, 1);
    const DialogRecord third = offer(w, 2);

    // While a check runs, an accepted answer does nothing.
    {
        std::lock_guard lock(w.updates->checking_mutex);
        w.updates->checking = true;
    }
    w.answer(first, true);
    ASSERT_TRUE(w.run->backend().settle());
    {
        std::lock_guard lock(w.updates->checking_mutex);
        w.updates->checking = false;
    }

    // The second starts the installation; the third, meanwhile, is dropped.
    w.server.hold(UpdateWorld::artifact_path("0.6.0"));
    w.answer(second, true);
    ASSERT_TRUE(
        test::wait_until([&] { return w.server.hits(UpdateWorld::artifact_path("0.6.0")) == 1; }));
    EXPECT_TRUE(w.checking());
    w.answer(third, true);
    ASSERT_TRUE(w.run->backend().settle());
    // A check meanwhile is refused too.
    update::check_for_update(w.app(), true);
    EXPECT_EQ(w.wait_dialog(3).message.text, "kiv is already looking for an update.");
    w.server.release();

    ASSERT_EQ(w.run->wait_exit(), ui::restart_exit_code);
    EXPECT_EQ(w.program_text(), UpdateWorld::program_for("0.6.0"));
    EXPECT_EQ(w.server.hits(UpdateWorld::artifact_path("0.6.0")), 1);
    const auto log = w.log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "updates: installing kiv 0.6.0"), 1);
}

} // namespace
} // namespace kiv::update_test
