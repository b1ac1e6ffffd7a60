/*
 * Tests how a chat home is found, checked, chosen and kept, one layer below the window commands.
 * resolve_home answers from the kept home if there is one, then tries KIV_HOME, then chat.json,
 * and otherwise asks for a choice with the hub folder as the hint. choose_home_blocking takes the
 * hub folder or a picked one, checks it, saves it to chat.json and keeps it in the Chats state.
 * The check runs the checkout's python with a version probe, which the fake assistant answers as
 * steered and can count.
 */
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "chat/chats.h"
#include "chat/home.h"
#include "core/runtime_state.h"
#include "support/fake_hub.h"
#include "support/temp_dir.h"

namespace kiv::chat {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A checkout of the fake assistant with a .venv whose python is a link to
// the test's interpreter, and the chat windows' state in its data folder.
class ChatHomeFixture : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(fake.checkout() / ".venv" / "bin");
        fs::create_symlink(fake.python(), venv_python_path());
        home = fs::canonical(fake.checkout());
    }

    // Built from the path as given, so it can be used before home is set.
    fs::path venv_python_path() const { return fake.checkout() / ".venv" / "bin" / "python"; }
    // The interpreter as the check names it: inside the canonical folder.
    fs::path canonical_python() const { return home / ".venv" / "bin" / "python"; }
    // The command as error messages quote it, with the interpreter's path inside the canonical
    // folder even when the check was given another spelling.
    std::string probe_line() const { return canonical_python().string() + " -m kiv_core version"; }

    // Plays an earlier run: only the file changes, not the home kept in chats. A failed assertion
    // here ends this helper, not the calling test.
    void save(std::optional<fs::path> kiv_home, std::optional<fs::path> python = std::nullopt) {
        core::ChatSettings saved{std::move(kiv_home), std::move(python)};
        ASSERT_TRUE(core::write_chat_settings(saved, chats.chat_json_path));
    }
    json chat_json() const { return json::parse(test::read_text(chats.chat_json_path)); }

    // How many times the fake answered the version probe.
    std::size_t probes() const {
        // The fake adds one line per probe to this file, so newlines are counted and a missing
        // file means none ran. The name must match the one steer_version sets.
        const fs::path counts = fake.checkout() / "probes.txt";
        if (!fs::exists(counts)) {
            return 0;
        }
        const std::string text = test::read_text(counts);
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    void steer_version(json section) {
        section["count_file"] = "probes.txt";
        fake.write_config(json{{"version", section}});
    }

    HomeStatus ready(HomeSource source, const std::string& version = "kiv-core 0.9.0") const {
        HomeStatus status;
        status.ready = HomeStatus::Ready{home.string(), source, version};
        return status;
    }

    test::FakeAssistant fake;
    fs::path home;
    // Declared after fake because its paths come from it. The "app" folder is not created here.
    Chats chats{fake.data_dir() / "app" / "chat.json", fake.home()};
};

TEST_F(ChatHomeFixture, SavedFolderIsCheckedOnceAndKeptForTheRun) {
    steer_version(json{{"version", "1.4.2"}});
    save(fake.checkout());

    EXPECT_EQ(resolve_home(chats, {}), ready(HomeSource::saved, "kiv-core 1.4.2"));
    EXPECT_EQ(chosen_home(chats), (ChosenHome{ChatHome{home, canonical_python(), "kiv-core 1.4.2"},
                                              HomeSource::saved}));
    EXPECT_EQ(probes(), 1u);

    // Gone meanwhile: the kept home answers without looking again.
    fs::remove(venv_python_path());
    // A fresh check would fail now that the python link is gone, so a ready answer can only come
    // from the kept home. The count staying at 1 confirms it.
    EXPECT_EQ(resolve_home(chats, {}), ready(HomeSource::saved, "kiv-core 1.4.2"));
    EXPECT_EQ(probes(), 1u);
}

TEST_F(ChatHomeFixture, KivHomeComesBeforeChatJsonAndDoesNotFallBack) {
    test::TempDir other;
    // An empty folder that would fail the check, so a ready answer shows that chat.json was not
    // consulted first. The braces passed to resolve_home hold the hub folder, then the value of
    // KIV_HOME.
    save(other.path());
    EXPECT_EQ(resolve_home(chats, {"/hub/kiv", fake.checkout().string()}), ready(HomeSource::env));

    // A failing KIV_HOME is reported; the good chat.json is not tried.
    clear_chat_home(chats);
    save(fake.checkout());
    const fs::path missing = fake.root() / "missing";
    EXPECT_EQ(resolve_home(chats, {"/hub/kiv", missing.string()}),
              choose_status("/hub/kiv", "KIV_HOME is set to a folder kiv cannot use. " +
                                            missing.string() + " is not a folder."));
    // A failed resolve keeps nothing, so the next call looks again.
    EXPECT_EQ(chosen_home(chats), std::nullopt);

    // The value is used as it is: a blank before the path breaks it.
    const std::string padded = " " + fake.checkout().string();
    EXPECT_EQ(resolve_home(chats, {std::nullopt, padded}),
              choose_status(std::nullopt, "KIV_HOME is set to a folder kiv cannot use. " + padded +
                                              " is not a folder."));

    // Blanks only count as unset.
    EXPECT_EQ(resolve_home(chats, {std::nullopt, "  "}), ready(HomeSource::saved));
}

TEST_F(ChatHomeFixture, SavedFolderThatNoLongerWorksIsOfferedAgain) {
    // Without the link the checkout has no interpreter of its own, and the save below names no
    // other one to fall back on.
    fs::remove(venv_python_path());
    save(fake.checkout());
    const std::string no_python =
        home.string() +
        " has no .venv/bin/python, and kiv has not found an installed kiv-core yet. Run Set up "
        "kiv… from the menu, or pick a kiv checkout (the folder with kiv.toml) after `uv sync "
        "--all-packages` in it.";
    EXPECT_EQ(resolve_home(chats, {"/hub/kiv", std::nullopt}),
              choose_status("/hub/kiv", "The folder chosen earlier no longer works. " + no_python));

    // chat.json's python serves as the fallback interpreter, for KIV_HOME too.
    save(fake.checkout(), fake.python());
    HomeStatus status = resolve_home(chats, {std::nullopt, fake.checkout().string()});
    EXPECT_EQ(status, ready(HomeSource::env));
    // The folder comes from KIV_HOME and the interpreter from chat.json: the two are looked up
    // separately.
    EXPECT_EQ(chosen_home(chats)->home.python, fake.python());
}

TEST_F(ChatHomeFixture, CheckHomeExplainsEachFailure) {
    const fs::path file = fake.root() / "plain-file";
    test::write_text(file, "x");
    EXPECT_EQ(check_home(file, std::nullopt).error(), file.string() + " is not a folder.");

    struct Case {
        const char* name;
        json steer;
        std::string problem;
    };
    // The detail after the colon is the last line that is not blank:
    // "Traceback\nModuleNotFoundError: no kiv_core\n\n" gives "ModuleNotFoundError: no kiv_core".
    // Exit code 0 still fails when the output is not a version line, and with no output the
    // message ends in a full stop without a colon.
    const Case cases[] = {
        {"exit code and last error line",
         {{"exit_code", 3}, {"stderr", "Traceback\nModuleNotFoundError: no kiv_core\n\n"}},
         "`" + probe_line() + "` failed (exit code 3): ModuleNotFoundError: no kiv_core"},
        {"a clean exit with something else printed",
         {{"stdout", "Python 3.12.1\n"}},
         "`" + probe_line() + "` failed (exit code 0): Python 3.12.1"},
        {"nothing printed",
         {{"stdout", ""}, {"exit_code", 3}},
         "`" + probe_line() + "` failed (exit code 3)."},
        {"killed",
         {{"signal", 9}},
         "`" + probe_line() + "` failed (killed by a signal): kiv-core 0.9.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        steer_version(c.steer);
        // check_home takes no Chats, so no result is kept from one case to the next.
        auto checked = check_home(fake.checkout(), std::nullopt);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), c.problem);
    }

    // An empty section drops the last case's steering, so the same checkout passes again.
    steer_version(json::object());
    auto good = check_home(fake.checkout(), std::nullopt);
    ASSERT_TRUE(good) << good.error();
    EXPECT_EQ(*good, (ChatHome{home, canonical_python(), "kiv-core 0.9.0"}));
}

TEST_F(ChatHomeFixture, AHangingProbeIsStoppedAtThirtySeconds) {
    // Ten times the limit, so the probe cannot end by itself first.
    steer_version(json{{"sleep_s", 300}});
    auto checked = check_home(fake.checkout(), std::nullopt);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "`" + probe_line() + "` did not finish within 30 s.");
}

TEST_F(ChatHomeFixture, ChosenFolderIsSavedInCanonicalFormKeepingItsPython) {
    const fs::path link = fake.root() / "link-to-checkout";
    fs::create_symlink(fake.checkout(), link);
    const fs::path saved_python = fake.root() / "saved-python";
    // The python saved here must survive the new choice, while the old folder is replaced.
    save(fake.root() / "old", saved_python);

    std::optional<fs::path> started_at;
    const PickFolder pick = [&](const fs::path& start) -> base::Result<std::optional<fs::path>> {
        started_at = start;
        return std::optional<fs::path>(link);
    };
    // The false asks for the picker instead of the hub folder, which then only serves as the place
    // where the picker starts.
    EXPECT_EQ(choose_home_blocking(chats, {"/hub/kiv", std::nullopt}, false, pick),
              ready(HomeSource::picked));
    EXPECT_EQ(started_at, fs::path("/hub/kiv"));
    EXPECT_EQ(chat_json(), (json{{"kiv_home", home.string()}, {"python", saved_python.string()}}));
    // The file is written indented, over several lines, not as compact JSON.
    EXPECT_EQ(test::read_text(chats.chat_json_path).substr(0, 2), "{\n");

    // Without a python before, python stays null.
    fs::remove(chats.chat_json_path);
    EXPECT_EQ(choose_home_blocking(chats, {}, false, pick), ready(HomeSource::picked));
    EXPECT_EQ(chat_json(), (json{{"kiv_home", home.string()}, {"python", nullptr}}));
}

TEST_F(ChatHomeFixture, HubFolderIsAdoptedOrItsProblemShownWithoutPrefix) {
    // Fails the test if it is called: taking the hub folder must not open a picker.
    const PickFolder never = [](const fs::path&) -> base::Result<std::optional<fs::path>> {
        ADD_FAILURE() << "the picker was shown";
        return std::optional<fs::path>();
    };
    const std::string hub = fake.checkout().string();
    EXPECT_EQ(choose_home_blocking(chats, {hub, std::nullopt}, true, never),
              ready(HomeSource::hub));
    EXPECT_EQ(chat_json()["kiv_home"], home.string());

    // A failing choice leaves the kept home as it was.
    const std::string missing = (fake.root() / "missing").string();
    // The message has no "KIV_HOME is set…" or "The folder chosen earlier…" before it, since the
    // user has just made this choice.
    EXPECT_EQ(choose_home_blocking(chats, {missing, std::nullopt}, true, never),
              choose_status(missing, missing + " is not a folder."));
    EXPECT_EQ(chosen_home(chats)->source, HomeSource::hub);
}

TEST_F(ChatHomeFixture, AChatJsonThatCannotBeWrittenStillAdoptsTheHome) {
    // A file where the data folder should be.
    test::write_text(fake.data_dir() / "app", "not a folder");
    const PickFolder pick = [&](const fs::path&) -> base::Result<std::optional<fs::path>> {
        return std::optional<fs::path>(fake.checkout());
    };
    ::testing::internal::CaptureStderr();
    const HomeStatus status = choose_home_blocking(chats, {}, false, pick);
    // Ends the capture before the checks, so that their own failure output is not swallowed.
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, ready(HomeSource::picked));
    // Only the start is compared, because the reason that follows depends on the system.
    EXPECT_EQ(err.rfind("kiv: " + chats.chat_json_path.string() + " could not be saved: ", 0), 0u)
        << err;
    EXPECT_EQ(err.back(), '\n');
    // The home is kept in memory for this run even though nothing reached the disk.
    EXPECT_EQ(chosen_home(chats)->home.home, home);
}

} // namespace
} // namespace kiv::chat
