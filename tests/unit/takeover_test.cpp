/*
 * Exercises the copying of two older apps' settings into the current data folder, using real files
 * in a temporary folder. A test writes the old files it needs, calls run(), and compares the
 * returned messages with what is then on disk. The old settings and the old desktop file are
 * handled independently: one can fail while the other is taken over, and the settings' message
 * comes first. Failures come back as messages and are not thrown.
 */
#include <gtest/gtest.h>

#include "core/runtime_state.h"
#include "core/settings.h"
#include "shell/takeover.h"
#include "support/temp_dir.h"

using namespace kiv;
using test::read_text;
using test::TempDir;
using test::write_text;

namespace {

// The paths are only computed, so each test decides which files exist. dir has to stay the first
// member, because the initialisers below build on it in order of declaration.
struct Tree {
    TempDir dir;
    std::filesystem::path support = dir / "support";
    std::filesystem::path old_settings = support / "com.kiv.melnor" / "settings.json";
    std::filesystem::path old_desktop = support / "com.kiv.desktop" / "settings.json";
    std::filesystem::path settings = dir / "data" / "settings.json";
    std::filesystem::path chat = dir / "data" / "chat.json";

    std::vector<std::string> run() {
        return shell::take_over_predecessor_files(support, settings, chat);
    }
};

} // namespace

TEST(TakeOver, BothFilesInOrderAndOldFilesUntouched) {
    Tree t;
    const std::string old_settings = R"({"run_hub": true, "hub": {"kiv_home": "/src/kiv"}})";
    const std::string old_desktop =
        R"({"kiv_home": "/src/kiv", "python": "/src/kiv/.venv/bin/python", "theme": "dark"})";
    write_text(t.old_settings, old_settings);
    write_text(t.old_desktop, old_desktop);

    const auto messages = t.run();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "Melnor's settings taken over from " + t.old_settings.string());
    EXPECT_EQ(messages[1], "kiv Desktop's folder taken over from " + t.old_desktop.string());

    // Partial settings come back complete, with defaults for what was missing.
    auto taken = core::parse_settings(read_text(t.settings));
    ASSERT_TRUE(taken.ok());
    EXPECT_TRUE(taken->run_hub);
    // The old file names no sleep mode, so this is the default filled in during the take-over.
    EXPECT_EQ(taken->sleep_mode, core::SleepMode::keep_awake_on_ac);
    // The file has to match the text the app itself would save, so a partial old file is rewritten
    // in full and not copied.
    EXPECT_EQ(read_text(t.settings), *core::settings_file_text(*taken));
    // The theme is dropped; only the folder and the interpreter have a place in the chat settings.
    EXPECT_EQ(core::read_chat_settings(t.chat),
              (core::ChatSettings{"/src/kiv", "/src/kiv/.venv/bin/python"}));

    EXPECT_EQ(read_text(t.old_settings), old_settings);
    EXPECT_EQ(read_text(t.old_desktop), old_desktop);

    // With both files present the old ones are not consulted again.
    write_text(t.old_settings, "not json");
    write_text(t.old_desktop, "not json");
    // Reading either broken file would produce a message, so an empty list shows that existing new
    // files stop the look at the old ones.
    EXPECT_TRUE(t.run().empty());
}

TEST(TakeOver, MessagesForUnusableOldFiles) {
    struct Case {
        std::string name;
        std::optional<std::string> old_settings = std::nullopt;
        std::optional<std::string> old_desktop = std::nullopt;
        // The beginnings of the expected messages, in order. "@settings" and "@desktop" mark where
        // an old file's path goes, since the temporary folder is known only at run time.
        std::vector<std::string> message_starts = {};
        bool settings_written;
        bool chat_written;
    };
    // Having nothing to take over is silent, and so is a desktop file with an interpreter but no
    // kiv_home: it is valid, but has no folder to offer. In the last case the bad settings do not
    // stop the desktop file from being used.
    const Case cases[] = {
        {.name = "nothing to take over", .settings_written = false, .chat_written = false},
        {.name = "unknown sleep mode",
         .old_settings = R"({"sleep_mode": "always"})",
         .message_starts = {"@settings is not valid JSON (unknown variant `always`"},
         .settings_written = false,
         .chat_written = false},
        {.name = "settings not UTF-8",
         .old_settings = "{\"hub\":{\"path\":\"\xFF\"}}",
         .message_starts = {"@settings could not be read: stream did not contain valid UTF-8"},
         .settings_written = false,
         .chat_written = false},
        {.name = "desktop python only",
         .old_desktop = R"({"python": "/usr/bin/python3"})",
         .settings_written = false,
         .chat_written = false},
        {.name = "desktop invalid",
         .old_desktop = R"({"kiv_home": 1})",
         .message_starts = {"@desktop is not valid JSON ("},
         .settings_written = false,
         .chat_written = false},
        {.name = "settings bad, desktop good",
         .old_settings = "[]",
         .old_desktop = R"({"kiv_home": "/k"})",
         .message_starts = {"@settings is not valid JSON", "kiv Desktop's folder taken over from "},
         .settings_written = false,
         .chat_written = true},
    };
    for (const auto& c : cases) {
        Tree t;
        if (c.old_settings) {
            write_text(t.old_settings, *c.old_settings);
        }
        if (c.old_desktop) {
            write_text(t.old_desktop, *c.old_desktop);
        }
        const auto messages = t.run();
        // Fatal, because the loop below uses one index for both lists.
        ASSERT_EQ(messages.size(), c.message_starts.size()) << c.name;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            std::string start = c.message_starts[i];
            if (start.rfind("@settings", 0) == 0) {
                // 9 is the length of "@settings", and 8 below that of "@desktop". "@desktop is not
                // valid JSON (" thus becomes the old desktop path followed by " is not valid JSON
                // (".
                start = t.old_settings.string() + start.substr(9);
            } else if (start.rfind("@desktop", 0) == 0) {
                start = t.old_desktop.string() + start.substr(8);
            }
            EXPECT_EQ(messages[i].rfind(start, 0), 0u) << c.name << ": " << messages[i];
        }
        EXPECT_EQ(std::filesystem::exists(t.settings), c.settings_written) << c.name;
        EXPECT_EQ(std::filesystem::exists(t.chat), c.chat_written) << c.name;
    }
}

TEST(TakeOver, WriteFailuresAreMessages) {
    Tree t;
    // An empty object is valid settings and is enough to be taken over, so the failure below can
    // only come from writing.
    write_text(t.old_settings, "{}");
    write_text(t.old_desktop, R"({"kiv_home": "/k"})");
    // A file where the data folder should be.
    write_text(t.dir / "data", "in the way");
    const auto messages = t.run();
    // Two messages mean that the second file was still tried after the first could not be written.
    ASSERT_EQ(messages.size(), 2u);
    // Only the part up to the colon is compared, as the reason after it comes from the failed
    // write.
    EXPECT_EQ(messages[0].rfind("Melnor's settings could not be taken over into " +
                                    t.settings.string() + ": ",
                                0),
              0u)
        << messages[0];
    EXPECT_EQ(messages[1].rfind(
                  "kiv Desktop's folder could not be taken over into " + t.chat.string() + ": ", 0),
              0u)
        << messages[1];
}
