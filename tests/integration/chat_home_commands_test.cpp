/*
 * Calls the home_status and choose_home commands from windows of a headless app and checks the
 * replies, the chat.json they leave behind and the folder picker. Each test builds its own app
 * with a hub folder or without one, over a fake checkout set up by the fixture. A reply has the
 * state "choose", with a hint and a problem that may be null, until a folder is accepted, and
 * "ready" with its source after that. The picker tests play both sides: they send the call, answer
 * the dialog, then collect the reply.
 */
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>

#include "chat/home.h"
#include "support/fake_hub.h"
#include "support/wait.h"
#include "unit/commands_fixture.h"

namespace kiv::commands_test {
namespace {

namespace fs = std::filesystem;

// The commands read KIV_HOME from the process; these tests run without it.
const bool kiv_home_unset = [] {
    // Runs during static initialisation, before a test starts an app. An assertion cannot fail a
    // test at this point, so the result is kept for SetUp to check.
    return ::unsetenv("KIV_HOME") == 0;
}();

class ChatHomeCommands : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kiv_home_unset);
        fs::create_directories(fake.checkout() / ".venv" / "bin");
        fs::create_symlink(fake.python(), fake.checkout() / ".venv" / "bin" / "python");
        // Ready replies carry the canonical path, while hints repeat the hub's path as it was
        // given. The folder must exist before canonical() can resolve it.
        home = fs::canonical(fake.checkout()).string();
    }

    // An app whose hub settings name `hub_home` (none: no hub folder).
    std::unique_ptr<CommandsApp> app_with_hub(std::optional<fs::path> hub_home) {
        CommandsApp::Options options;
        options.settings.hub.kiv_home = std::move(hub_home);
        return std::make_unique<CommandsApp>(options);
    }

    json ready(const std::string& source) const {
        return json{
            {"state", "ready"}, {"home", home}, {"source", source}, {"version", "kiv-core 0.9.0"}};
    }

    // Outlives the app in each test: the app is a local of the test body, the checkout a member of
    // the fixture.
    test::FakeAssistant fake;
    std::string home;
};

TEST_F(ChatHomeCommands, HomeStatusOffersTheChoiceThenAnswersFromChatJson) {
    auto app = app_with_hub(fake.checkout());
    Reply first = app->call("chat-0", "home_status");
    ASSERT_TRUE(first.ok) << body_text(first);
    EXPECT_EQ(body_text(first),
              R"({"state":"choose","hint":")" + fake.checkout().string() + R"(","problem":null})");

    // Written straight to disk while the app runs. The first call found no home to keep, so the
    // second one reads the file and reports "saved".
    core::ChatSettings saved{fake.checkout(), std::nullopt};
    ASSERT_TRUE(core::write_chat_settings(saved, app->chats->chat_json_path));
    Reply second = app->call("chat-0", "home_status");
    ASSERT_TRUE(second.ok) << body_text(second);
    EXPECT_EQ(second.json(), ready("saved"));
    // Key order as the page expects it.
    EXPECT_EQ(body_text(second).rfind(R"({"state":"ready","home":)", 0), 0u);
}

TEST_F(ChatHomeCommands, ChooseHomeWithTheHintAdoptsTheHubFolder) {
    auto none = app_with_hub(std::nullopt);
    EXPECT_EQ(none->call("chat-0", "choose_home", json{{"useHint", true}}).json(),
              (json{{"state", "choose"},
                    {"hint", nullptr},
                    {"problem", "The hub has no kiv checkout set yet."}}));

    auto app = app_with_hub(fake.checkout());
    Reply chosen = app->call("chat-0", "choose_home", json{{"useHint", true}});
    ASSERT_TRUE(chosen.ok) << body_text(chosen);
    EXPECT_EQ(chosen.json(), ready("hub"));
    EXPECT_EQ(json::parse(test::read_text(app->chats->chat_json_path))["kiv_home"], home);
    // Still "hub" and not "saved", although chat.json now names the folder: the home kept in
    // memory answers, with the source it was adopted from.
    EXPECT_EQ(app->call("chat-0", "home_status").json(), ready("hub"));
}

TEST_F(ChatHomeCommands, ChooseHomeShowsThePickerOverTheCallingWindow) {
    auto app = app_with_hub(std::nullopt);
    // Sent without waiting for the reply, which comes only after this same thread has answered the
    // dialog.
    auto sent = app->backend().send_call("chat-0", "choose_home", json{{"useHint", false}});
    ASSERT_TRUE(sent) << sent.error();
    std::optional<platform::headless::DialogRecord> dialog;
    ASSERT_TRUE(
        test::wait_until([&] { return (dialog = app->backend().open_dialog()).has_value(); }));
    EXPECT_EQ(dialog->kind, platform::headless::DialogRecord::Kind::folder);
    EXPECT_EQ(dialog->folder.title, "Choose your kiv checkout (KIV_HOME)");
    EXPECT_EQ(dialog->folder.starting_folder, app->dir / "home");
    EXPECT_EQ(dialog->parent, "chat-0");
    ASSERT_TRUE(
        app->backend().choose_folder(dialog->dialog, std::optional<fs::path>(fake.checkout())));
    auto reply = app->backend().wait_reply("chat-0", *sent);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->json(), ready("picked"));
}

TEST_F(ChatHomeCommands, CancellingThePickerKeepsTheChoiceOpen) {
    auto app = app_with_hub(fake.checkout());
    auto sent = app->backend().send_call("chat-0", "choose_home", json{{"useHint", false}});
    ASSERT_TRUE(sent) << sent.error();
    std::optional<platform::headless::DialogRecord> dialog;
    ASSERT_TRUE(
        test::wait_until([&] { return (dialog = app->backend().open_dialog()).has_value(); }));
    EXPECT_EQ(dialog->folder.starting_folder, fake.checkout()); // the hint
    // An empty optional stands for a dismissed picker; it is no error, so the problem below stays
    // null.
    ASSERT_TRUE(app->backend().choose_folder(dialog->dialog, std::optional<fs::path>()));
    auto reply = app->backend().wait_reply("chat-0", *sent);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(
        reply->json(),
        (json{{"state", "choose"}, {"hint", fake.checkout().string()}, {"problem", nullptr}}));
    EXPECT_FALSE(fs::exists(app->chats->chat_json_path));
}

TEST_F(ChatHomeCommands, OnlyChatWindowsMayAskAndUseHintIsRequired) {
    auto app = app_with_hub(std::nullopt);
    EXPECT_FALSE(app->call("settings", "home_status").ok);
    // The arguments are complete, so the refusal comes from the window's label.
    EXPECT_FALSE(app->call("wizard", "choose_home", json{{"useHint", true}}).ok);
    EXPECT_EQ(rejection(app->call("chat-0", "choose_home")),
              "command choose_home missing required key useHint");
}

} // namespace
} // namespace kiv::commands_test
