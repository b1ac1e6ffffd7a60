/*
 * Checks how the chat home is found, kept and reported. A status is either ready, with folder,
 * source and version, or a request to choose, with an optional hint and problem. The tests put a
 * home into Chats directly or leave it unset, then call resolve_home or choose_home_blocking and
 * compare both the returned status and the home still kept. No real folder picker opens, since a
 * callback stands in for it.
 */
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "chat/chats.h"
#include "chat/home.h"
#include "core/runtime_state.h"
#include "support/temp_dir.h"

namespace kiv::chat {
namespace {

namespace fs = std::filesystem;

// The exact text is compared because parsing it would hide a change in key order.
TEST(HomeStatusJson, WritesTheKeysInTheirOrder) {
    HomeStatus ready;
    ready.ready = HomeStatus::Ready{"/home/u/kiv", HomeSource::picked, "kiv-core 0.9.0"};
    EXPECT_EQ(
        serialize_home_status(ready),
        R"({"state":"ready","home":"/home/u/kiv","source":"picked","version":"kiv-core 0.9.0"})");

    // Missing values are written as null; the keys are still present.
    EXPECT_EQ(serialize_home_status(choose_status(std::nullopt, std::nullopt)),
              R"({"state":"choose","hint":null,"problem":null})");
    EXPECT_EQ(serialize_home_status(choose_status("/srv/kiv", "it \"broke\"")),
              R"({"state":"choose","hint":"/srv/kiv","problem":"it \"broke\""})");
}

// Linux paths may hold any bytes, while JSON text must be valid UTF-8. Each bad byte here becomes
// U+FFFD, and the parse would throw if the output were malformed.
TEST(HomeStatusJson, RendersInvalidUtf8WithReplacementCharacters) {
    HomeStatus ready;
    ready.ready = HomeStatus::Ready{"/tmp/k\xff", HomeSource::env, "kiv-core 1"};
    const auto parsed = nlohmann::json::parse(serialize_home_status(ready));
    EXPECT_EQ(parsed["home"], "/tmp/k\xef\xbf\xbd");

    const auto choose =
        nlohmann::json::parse(serialize_home_status(choose_status("\xc3", "bad \xff")));
    EXPECT_EQ(choose["hint"], "\xef\xbf\xbd");
    EXPECT_EQ(choose["problem"], "bad \xef\xbf\xbd");
}

TEST(HomeSourceNames, AreTheJsonNames) {
    EXPECT_EQ(home_source_name(HomeSource::env), "env");
    EXPECT_EQ(home_source_name(HomeSource::saved), "saved");
    EXPECT_EQ(home_source_name(HomeSource::picked), "picked");
    EXPECT_EQ(home_source_name(HomeSource::hub), "hub");
}

TEST(HubCheckoutHint, IsTheHubFolderAsStoredWhenNotEmpty) {
    EXPECT_EQ(hub_checkout_hint({}), std::nullopt);
    EXPECT_EQ(hub_checkout_hint({std::string(), std::nullopt}), std::nullopt);
    // The blanks around the folder stay: only an empty string counts as no hint, and nothing is
    // trimmed.
    EXPECT_EQ(hub_checkout_hint({" /srv/kiv ", std::nullopt}), " /srv/kiv ");
}

class ResolveWithoutChecks : public ::testing::Test {
protected:
    // Must be declared before chats, whose paths are built from it.
    test::TempDir dir;
    Chats chats{dir / "data" / "chat.json", dir / "home"};
};

TEST_F(ResolveWithoutChecks, AnswersFromTheChosenHomeWithoutLookingAgain) {
    // The folder does not exist: a kept home is not examined again.
    const ChatHome home{dir / "gone", dir / "gone" / ".venv" / "bin" / "python", "kiv-core 7"};
    const HomeStatus set = set_chat_home(chats, home, HomeSource::saved);
    ASSERT_TRUE(set.is_ready());

    // The kept home wins over both the hub folder and the KIV_HOME value passed here, and its
    // source stays "saved".
    const HomeStatus again = resolve_home(chats, {"/srv/hub", "/also/ignored"});
    ASSERT_TRUE(again.is_ready());
    EXPECT_EQ(*again.ready,
              (HomeStatus::Ready{(dir / "gone").string(), HomeSource::saved, "kiv-core 7"}));
    EXPECT_EQ(chosen_home(chats), (ChosenHome{home, HomeSource::saved}));

    // Clearing removes the folder together with its source, so no home is chosen afterwards.
    clear_chat_home(chats);
    EXPECT_EQ(chosen_home(chats), std::nullopt);
}

TEST_F(ResolveWithoutChecks, OffersTheChoiceWhenNothingNamesAFolder) {
    // No KIV_HOME, no chat.json.
    EXPECT_EQ(resolve_home(chats, {"/srv/hub", std::nullopt}),
              choose_status("/srv/hub", std::nullopt));
    EXPECT_EQ(resolve_home(chats, {}), choose_status(std::nullopt, std::nullopt));

    // KIV_HOME of blanks counts as unset; chat.json with an empty folder
    // counts as none.
    core::ChatSettings saved;
    saved.kiv_home = fs::path();
    ASSERT_TRUE(core::write_chat_settings(saved, chats.chat_json_path));
    // U+3000 is the ideographic space, so the test for blanks has to reach beyond ASCII.
    EXPECT_EQ(resolve_home(chats, {std::nullopt, " \t\u3000"}),
              choose_status(std::nullopt, std::nullopt));
    // Resolving to a choice must not leave a home behind.
    EXPECT_EQ(chosen_home(chats), std::nullopt);
}

TEST_F(ResolveWithoutChecks, UseHintWithoutAHubFolderSaysSo) {
    // Set if the picker is called at all; asking for the hint must answer with a problem instead
    // of falling back to the picker.
    bool picked = false;
    // A successful result holding no path means the user cancelled, while a failed result carries
    // an error to show.
    const PickFolder pick = [&](const fs::path&) -> base::Result<std::optional<fs::path>> {
        picked = true;
        return std::optional<fs::path>();
    };
    EXPECT_EQ(choose_home_blocking(chats, {std::string(), std::nullopt}, true, pick),
              choose_status(std::nullopt, "The hub has no kiv checkout set yet."));
    EXPECT_FALSE(picked);
}

// Runs a cancel and then an error against one kept home. Neither may replace or clear it, although
// both calls answer with a choose status.
TEST_F(ResolveWithoutChecks, PickerCancelAndPickerErrorKeepTheHome) {
    const ChatHome home{dir / "kept", dir / "python", "kiv-core 1"};
    (void)set_chat_home(chats, home, HomeSource::env);

    std::optional<fs::path> started_at;
    const PickFolder cancel = [&](const fs::path& start) -> base::Result<std::optional<fs::path>> {
        started_at = start;
        return std::optional<fs::path>();
    };
    // Cancelling is not an error, so the problem stays empty.
    EXPECT_EQ(choose_home_blocking(chats, {}, false, cancel),
              choose_status(std::nullopt, std::nullopt));
    EXPECT_EQ(started_at, dir / "home"); // no hint: the user's home folder

    const PickFolder remote = [&](const fs::path& start) -> base::Result<std::optional<fs::path>> {
        started_at = start;
        return base::fail("the chosen folder is not on this computer: sftp://x/y");
    };
    // The picker's own message is kept and given an introduction, and the hub folder is offered
    // again as the hint.
    EXPECT_EQ(choose_home_blocking(chats, {"/srv/kiv", std::nullopt}, false, remote),
              choose_status("/srv/kiv",
                            "That folder cannot be used: the chosen folder is not on this "
                            "computer: sftp://x/y"));
    EXPECT_EQ(started_at, fs::path("/srv/kiv")); // the hint
    EXPECT_EQ(chosen_home(chats), (ChosenHome{home, HomeSource::env}));
}

} // namespace
} // namespace kiv::chat
