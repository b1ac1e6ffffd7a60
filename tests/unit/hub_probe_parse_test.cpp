/*
 * Checks the two sources that tell where a hub lives: the JSON printed by the status command and
 * the property list of the launch agent. For the first, the tests follow the port and then the
 * folders through their fallbacks to a ResolvedHub or an error. For the second, they write real
 * property lists with libplist, read them back, and check that unusable files give nothing. Path
 * helpers for the agent's file and for comparing folders come last.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>

#include "hub/probe.h"
#include "support/temp_dir.h"

using namespace kiv;
using kiv::test::TempDir;
using kiv::test::write_text;

namespace {

// One row of the status table. The env is what the fallbacks for the folders are taken from.
// Without a resolved value, reading must fail with the given error.
struct AnswerCase {
    std::string name;
    std::string output;
    std::map<std::string, std::string> env;
    std::optional<core::ResolvedHub> resolved;
    std::string error;
};

// Takes the port first for short rows, while ResolvedHub has it last after the three paths.
core::ResolvedHub at(std::uint16_t port, std::string data, std::string hub, std::string lock) {
    return core::ResolvedHub{data, hub, lock, port};
}

} // namespace

// A control_port that is a whole number from 0 up decides alone: 70000 is an error even beside a
// good URL. Text, a negative number or a fraction counts as absent, and the URL is tried. There,
// all that follows the last colon must be a port, so "x:+8765" gives 8765 but "8765/" gives
// nothing. Folders build on each other: the lock defaults to a file in the hub folder, which
// defaults to one in the data folder. That folder falls back to KIV_DATA_DIR and then to a path
// under HOME, which is relative without a HOME.
TEST(StatusAnswer, Table) {
    const std::string none = "kiv hub status --json has no control port";
    const std::map<std::string, std::string> home{{"HOME", "/Users/me"}};
    // What the folders come to when the answer names none and HOME is /Users/me.
    const auto defaults = [](std::uint16_t port) {
        return at(port, "/Users/me/.local/share/kiv", "/Users/me/.local/share/kiv/hub",
                  "/Users/me/.local/share/kiv/hub/hub.lock");
    };
    const AnswerCase cases[] = {
        {"port wins over URL", R"({"control_port":8765,"control_url":"http://127.0.0.1:1"})", home,
         defaults(8765), ""},
        {"URL port", R"({"control_url":"http://127.0.0.1:8765"})", home, defaults(8765), ""},
        {"URL port with plus", R"({"control_url":"x:+8765"})", home, defaults(8765), ""},
        {"URL with a path after the port",
         R"({"control_url":"http://127.0.0.1:8765/"})",
         home,
         {},
         none},
        {"URL port too big", R"({"control_url":"http://127.0.0.1:65536"})", home, {}, none},
        {"port too big even with a good URL",
         R"({"control_port":70000,"control_url":"http://127.0.0.1:8765"})",
         home,
         {},
         none},
        {"port as text falls back to the URL",
         R"({"control_port":"8765","control_url":"http://127.0.0.1:8766"})", home, defaults(8766),
         ""},
        {"negative port falls back", R"({"control_port":-1,"control_url":"h:9"})", home,
         defaults(9), ""},
        {"fractional port falls back", R"({"control_port":1.5})", home, {}, none},
        {"empty object", "{}", home, {}, none},
        {"not an object", "[8765]", home, {}, none},
        {"URL not a string", R"({"control_url":8765})", home, {}, none},
        {"folders given",
         R"({"control_port":1,"data_dir":"/d","hub_dir":"/h","lock":"/l/hub.lock"})", home,
         at(1, "/d", "/h", "/l/hub.lock"), ""},
        {"hub folder from the data folder", R"({"control_port":1,"data_dir":"/d"})", home,
         at(1, "/d", "/d/hub", "/d/hub/hub.lock"), ""},
        {"lock from the hub folder", R"({"control_port":1,"hub_dir":"/h","data_dir":7})", home,
         at(1, "/Users/me/.local/share/kiv", "/h", "/h/hub.lock"), ""},
        {"data folder from KIV_DATA_DIR",
         R"({"control_port":1})",
         {{"HOME", "/Users/me"}, {"KIV_DATA_DIR", "/data"}},
         at(1, "/data", "/data/hub", "/data/hub/hub.lock"),
         ""},
        {"no home",
         R"({"control_port":1})",
         {},
         at(1, ".local/share/kiv", ".local/share/kiv/hub", ".local/share/kiv/hub/hub.lock"),
         ""},
        {"white space around the value", " \n{\"control_port\":2}\n\n", home, defaults(2), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = hub::read_status_answer(c.output, c.env);
        if (!c.resolved) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, *c.resolved);
    }
}

// The output must be one JSON value and nothing else. A warning line in front, no output at all
// and a second value behind are all refused.
TEST(StatusAnswer, NotJsonCarriesTheReadersText) {
    for (const char* out : {"warning: old config\n{\"control_port\":1}", "", "{\"a\":1} {}"}) {
        auto r = hub::read_status_answer(out, {});
        ASSERT_FALSE(r.ok()) << out;
        EXPECT_TRUE(r.error().starts_with("kiv hub status --json: ")) << r.error();
        // Something must follow the prefix, so the reader's own explanation is kept, but without
        // the library's "[json.exception" tag.
        EXPECT_GT(r.error().size(), std::string("kiv hub status --json: ").size());
        EXPECT_EQ(r.error().find("[json.exception"), std::string::npos) << r.error();
    }
}

namespace {

// A launch agent's property list written by libplist in either form.
void write_agent(const std::filesystem::path& path, bool binary, bool with_data_dir,
                 bool empty_args = false) {
    // Containers take over the nodes put into them, so freeing the root at the end frees the whole
    // tree and the nodes must not be freed one by one.
    plist_t root = plist_new_dict();
    plist_t args = plist_new_array();
    // With empty_args the ProgramArguments key is still written, with an empty array. This tests a
    // missing first element rather than a missing key.
    if (!empty_args) {
        plist_array_append_item(args, plist_new_string("/k/.venv/bin/python"));
        plist_array_append_item(args, plist_new_string("-m"));
    }
    plist_dict_set_item(root, "ProgramArguments", args);
    plist_dict_set_item(root, "Label", plist_new_string("com.kiv.hub"));
    plist_dict_set_item(root, "WorkingDirectory", plist_new_string("/wd"));
    plist_t env = plist_new_dict();
    plist_dict_set_item(env, "PATH", plist_new_string("/usr/bin"));
    plist_dict_set_item(env, "KIV_HOME", plist_new_uint(5)); // wrong type: counts as missing
    if (with_data_dir) {
        plist_dict_set_item(env, "KIV_DATA_DIR", plist_new_string("/data"));
    }
    plist_dict_set_item(root, "EnvironmentVariables", env);
    // libplist allocates this buffer and leaves it to the caller to free, separately from the
    // tree.
    char* bytes = nullptr;
    uint32_t length = 0;
    if (binary) {
        plist_to_bin(root, &bytes, &length);
    } else {
        plist_to_xml(root, &bytes, &length);
    }
    // The length is passed along because the binary form may contain zero bytes, at which a plain
    // C string would end.
    write_text(path, std::string(bytes, length));
    free(bytes);
    plist_free(root);
}

} // namespace

// Both forms hold the same content and must read the same, with the form detected from the file.
// The interpreter is the first of ProgramArguments.
TEST(LaunchAgent, ReadsXmlAndBinary) {
    TempDir dir;
    for (bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "binary" : "xml");
        const auto path = dir / (binary ? "bin.plist" : "xml.plist");
        write_agent(path, binary, true);
        auto info = hub::read_launch_agent(path);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->python, std::filesystem::path("/k/.venv/bin/python"));
        // WorkingDirectory stands in for the home folder when the environment gives no usable one.
        EXPECT_EQ(info->kiv_home, std::filesystem::path("/wd")); // KIV_HOME is not a string
        EXPECT_EQ(info->data_dir, std::filesystem::path("/data"));
        EXPECT_EQ(info->path, std::string("/usr/bin"));
    }
}

TEST(LaunchAgent, MissingPiecesAndBadFiles) {
    TempDir dir;
    write_agent(dir / "a.plist", false, false, true);
    auto info = hub::read_launch_agent(dir / "a.plist");
    // Missing pieces leave their fields empty and do not make the whole file unreadable.
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->python, std::nullopt);
    EXPECT_EQ(info->data_dir, std::nullopt);

    // A well-formed property list whose root is an array. It parses, but there are no keys to look
    // up, so the result is the same as for garbage.
    write_text(dir / "array.plist",
               "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string>"
               "</array></plist>");
    write_text(dir / "garbage.plist", "not a property list");
    // A folder under the expected name must give nothing, like a missing file, and not throw.
    std::filesystem::create_directories(dir / "folder.plist");
    EXPECT_EQ(hub::read_launch_agent(dir / "array.plist"), std::nullopt);
    EXPECT_EQ(hub::read_launch_agent(dir / "garbage.plist"), std::nullopt);
    EXPECT_EQ(hub::read_launch_agent(dir / "folder.plist"), std::nullopt);
    EXPECT_EQ(hub::read_launch_agent(dir / "missing.plist"), std::nullopt);
}

TEST(LaunchAgent, PlistPathAndFolderComparison) {
    EXPECT_EQ(hub::launch_agent_plist_path("/Users/me"),
              "/Users/me/Library/LaunchAgents/com.kiv.hub.plist");
    // Paths are compared part by part, so a trailing slash, a "." and a doubled slash make no
    // difference. A relative path never equals the absolute one with the same names.
    EXPECT_TRUE(hub::same_components("/a/b", "/a/b/"));
    EXPECT_TRUE(hub::same_components("/a/./b", "/a//b"));
    EXPECT_FALSE(hub::same_components("/a/b", "/a/c"));
    EXPECT_FALSE(hub::same_components("/a/b", "a/b"));
}
