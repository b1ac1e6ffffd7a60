/*
 * Checks the settings file from bytes to Settings and back. A table drives parse_settings through
 * accepted and refused documents, and further tests fix the exact bytes the writer produces and
 * show that they read back to the same value. The failure tests cover a write that cannot finish
 * and a load that finds the file missing, invalid or unreadable. The reader is strict: one bad
 * field refuses the whole document, and load_json_file then falls back to defaults, moves the file
 * aside and returns a message.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/json_file.h"
#include "core/settings.h"
#include "support/temp_dir.h"

using namespace kiv::core;
using kiv::test::read_text;
using kiv::test::TempDir;
using kiv::test::write_text;

namespace {

// bytes -> settings, or the start of the failure
struct ParseCase {
    std::string name;
    std::string bytes;
    // Empty when the bytes must be refused.
    std::optional<Settings> settings;
    // Looked at just for refused bytes. It is a part of the message, so the position that follows
    // need not be spelled out.
    std::string error_contains;
};

// Starts from the defaults and changes only what the case is about, so a field the document leaves
// out is expected at its default.
Settings with(std::function<void(Settings&)> f) {
    Settings s;
    f(s);
    return s;
}

} // namespace

TEST(SettingsFile, StrictReaderTable) {
    // null is accepted for the optional hub fields but not for run_hub or env. A repeated key is
    // refused at any level shown, known or not, with one exception: names inside env are the
    // user's data, and there the last value wins.
    const ParseCase cases[] = {
        {"empty object", "{}", Settings{}, ""},
        {"only run_hub", R"({"run_hub": true})", with([](Settings& s) { s.run_hub = true; }), ""},
        {"all fields",
         R"({"sleep_mode":"keep_awake_lid_closed","run_hub":false,"check_updates":false,
             "hub":{"python":"/usr/bin/python3","kiv_home":"/k","data_dir":null,"port":8765,
                    "path":"/bin","env":{"B":"2","A":"1"}}})",
         with([](Settings& s) {
             s.sleep_mode = SleepMode::keep_awake_lid_closed;
             s.check_updates = false;
             s.hub.python = "/usr/bin/python3";
             s.hub.kiv_home = "/k";
             s.hub.port = 8765;
             s.hub.path = "/bin";
             s.hub.env = {{"A", "1"}, {"B", "2"}};
         }),
         ""},
        {"unknown keys skipped at both levels", R"({"x":[1,{}],"hub":{"y":null}})", Settings{}, ""},
        {"env repeated name keeps last", R"({"hub":{"env":{"A":"1","A":"2"}}})",
         with([](Settings& s) {
             s.hub.env = {{"A", "2"}};
         }),
         ""},
        {"null python accepted", R"({"hub":{"python":null}})", Settings{}, ""},
        {"null port accepted", R"({"hub":{"port":null}})", Settings{}, ""},
        {"empty file", "", std::nullopt, "EOF while parsing"},
        {"array", "[]", std::nullopt, "invalid type: sequence, expected struct Settings"},
        {"number", "7", std::nullopt, "invalid type: integer `7`"},
        {"text after the object", "{} {}", std::nullopt, "trailing characters"},
        {"port too large", R"({"hub":{"port":70000}})", std::nullopt,
         "invalid value: integer `70000`, expected u16"},
        {"port negative", R"({"hub":{"port":-1}})", std::nullopt, "invalid value"},
        {"port as text", R"({"hub":{"port":"80"}})", std::nullopt, "invalid type: string \"80\""},
        {"port as float", R"({"hub":{"port":80.0}})", std::nullopt, "invalid type: floating point"},
        {"null run_hub", R"({"run_hub":null})", std::nullopt,
         "invalid type: null, expected a boolean"},
        {"null env", R"({"hub":{"env":null}})", std::nullopt, "invalid type: null, expected a map"},
        {"env value not text", R"({"hub":{"env":{"A":1}}})", std::nullopt, "expected a string"},
        {"two hub keys", R"({"hub":{},"hub":{}})", std::nullopt, "duplicate field `hub`"},
        {"repeated key inside hub", R"({"hub":{"port":1,"port":2}})", std::nullopt,
         "duplicate field `port`"},
        // A key the reader does not know is still a key of the file.
        {"repeated unknown key", R"({"x":1,"x":2})", std::nullopt, "duplicate field `x`"},
        {"repeated unknown key inside hub", R"({"hub":{"y":1,"y":2}})", std::nullopt,
         "duplicate field `y`"},
        {"repeated key inside a skipped value", R"({"x":[{"a":1,"a":2}]})", std::nullopt,
         "duplicate field `a`"},
        {"capitalised mode", R"({"sleep_mode":"Normal"})", std::nullopt,
         "unknown variant `Normal`, expected one of `normal`, `keep_awake_on_ac`, "
         "`keep_awake_lid_closed`"},
        {"shortened mode", R"({"sleep_mode":"keep_awake"})", std::nullopt, "unknown variant"},
    };
    for (const auto& c : cases) {
        auto r = parse_settings(c.bytes);
        if (c.settings) {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
            EXPECT_EQ(*r, *c.settings) << c.name;
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_NE(r.error().find(c.error_contains), std::string::npos)
                << c.name << ": " << r.error();
            // The reason is followed by its place in the text, whichever step of the reader
            // refused it.
            EXPECT_NE(r.error().find(" at line "), std::string::npos)
                << c.name << ": " << r.error();
        }
    }
}

TEST(SettingsFile, DefaultsAreThirteenLinesByteForByte) {
    TempDir dir;
    // The nested folder does not exist yet, so the writer has to create it.
    const auto path = dir / "nested" / "settings.json";
    ASSERT_TRUE(write_settings_file(path, Settings{}).ok());
    EXPECT_EQ(read_text(path), R"({
  "sleep_mode": "keep_awake_on_ac",
  "run_hub": false,
  "hub": {
    "python": null,
    "kiv_home": null,
    "data_dir": null,
    "port": null,
    "path": null,
    "env": {}
  },
  "check_updates": true
}
)");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "settings.json may hold secrets";
}

TEST(SettingsFile, WriterSortsEnvEscapesAndRoundTrips) {
    TempDir dir;
    Settings s;
    s.hub.env = {{"Z", "last"}, {"A", "quote \" back \\ tab \t \x01 é"}};
    // Port 0 is a value of its own and must not come back as null, the unset port.
    s.hub.port = 0;
    s.hub.kiv_home = "/home/me/kiv";
    ASSERT_TRUE(write_settings_file(dir / "settings.json", s).ok());
    const std::string text = read_text(dir / "settings.json");
    EXPECT_NE(text.find(R"("env": {
      "A": "quote \" back \\ tab \t \u0001 é",
      "Z": "last"
    })"),
              std::string::npos)
        << text;
    auto back = parse_settings(text);
    ASSERT_TRUE(back.ok()) << back.error();
    // Comparing the whole value also covers the fields the text search above does not look at.
    EXPECT_EQ(*back, s);
}

TEST(SettingsFile, WriteFailuresLeaveTheOldFile) {
    TempDir dir;
    // A path that is not UTF-8 cannot be written.
    Settings bad;
    // JSON text has to be UTF-8, and the byte 0xFF cannot occur in it, so the write is refused
    // instead of storing a changed path.
    bad.hub.python = std::string("/tmp/\xFF");
    auto st = write_settings_file(dir / "settings.json", bad);
    ASSERT_FALSE(st.ok());

    // A failed rename (a folder stands where the file goes) leaves an
    // unchanged target and no temporary file.
    std::filesystem::create_directories(dir / "settings.json" / "inside");
    st = write_settings_file(dir / "settings.json", Settings{});
    ASSERT_FALSE(st.ok());
    // The new content goes to a .tmp file that is then renamed over the target. When the rename
    // fails, that file has to be removed again.
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.tmp"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "settings.json"));

    // A file where the folder should be.
    write_text(dir / "file", "x");
    EXPECT_FALSE(write_settings_file(dir / "file" / "settings.json", Settings{}).ok());
}

TEST(SettingsFile, LoadOutcomes) {
    TempDir dir;
    const auto path = dir / "settings.json";
    // Reads the same path anew on each call, so every step below sets up the file and then loads
    // it. With move_aside even a file that is not valid UTF-8 is moved, unlike with
    // leave_in_place.
    auto load = [&] {
        return load_json_file<Settings>(path, parse_settings, Unreadable::move_aside,
                                        settings_file_cap);
    };

    auto missing = load();
    // A missing file is the normal first start: it is flagged, but there is no message to show.
    EXPECT_TRUE(missing.missing);
    EXPECT_FALSE(missing.message);

    write_text(path, "{\"run_hub\": true}");
    auto good = load();
    EXPECT_TRUE(good.value.run_hub);
    EXPECT_FALSE(good.message);

    // A number is not taken for a boolean. The message gives column 13, which is where the 1
    // stands in this line.
    write_text(path, "{\"run_hub\": 1}");
    // An earlier .bad file is replaced, so just the latest rejected one is kept.
    write_text(dir / "settings.json.bad", "older");
    auto invalid = load();
    EXPECT_EQ(invalid.value, Settings{});
    ASSERT_TRUE(invalid.message);
    EXPECT_EQ(*invalid.message, path.string() +
                                    " was not valid JSON (invalid type: integer `1`, expected a "
                                    "boolean at line 1 column 13); moved to " +
                                    path.string() + ".bad and using defaults");
    // The file was moved, not copied, so a later write of defaults cannot overwrite what the user
    // had.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(read_text(dir / "settings.json.bad"), "{\"run_hub\": 1}");

    // Bytes that are not UTF-8 are the user's: moved aside, never overwritten.
    write_text(path, "{\"hub\":{\"path\":\"\xFF\"}}");
    auto not_utf8 = load();
    ASSERT_TRUE(not_utf8.message);
    EXPECT_EQ(*not_utf8.message, path.string() +
                                     " could not be read: stream did not contain valid UTF-8; "
                                     "moved to " +
                                     path.string() + ".bad and using defaults");
    EXPECT_EQ(read_text(dir / "settings.json.bad"), "{\"hub\":{\"path\":\"\xFF\"}}");

    // Unreadable (a folder where the file should be): defaults and a message.
    std::filesystem::remove(dir / "settings.json.bad");
    std::filesystem::create_directories(path);
    auto unreadable = load();
    ASSERT_TRUE(unreadable.message);
    EXPECT_NE(unreadable.message->find(" could not be read: not a regular file"), std::string::npos)
        << *unreadable.message;
}

TEST(SettingsFile, SleepModeWordsAreExact) {
    // Builds the JSON value by hand, so the word reaches parse_sleep_mode without passing through
    // the text reader.
    const auto parse = [](const char* word) {
        kiv::base::json::Value v;
        v.kind = kiv::base::json::Value::Kind::string;
        v.text = word;
        return parse_sleep_mode(v);
    };
    EXPECT_EQ(parse("keep_awake_lid_closed").value(), SleepMode::keep_awake_lid_closed);
    // Wrong case, a shortened word, a leading space and an empty word are all refused: nothing is
    // trimmed, folded or completed.
    for (const char* word : {"Normal", "keep_awake", "KEEP_AWAKE_ON_AC", " normal", ""}) {
        auto r = parse(word);
        ASSERT_FALSE(r.ok()) << word;
        const std::string expected =
            std::string("unknown variant `") + word +
            "`, expected one of `normal`, `keep_awake_on_ac`, `keep_awake_lid_closed`";
        // Just the start is compared, so the message may go on after the list of words.
        EXPECT_EQ(r.error().substr(0, expected.size()), expected);
    }
}
