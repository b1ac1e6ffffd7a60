// Inputs from outside that once broke a reader, kept as cases so the fault
// cannot come back. Each names what it protects.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json_depth.h"
#include "core/settings.h"
#include "core/snapshot.h"
#include "core/snapshot_json.h"
#include "hub/http_client.h"
#include "platform/ipc_wire.h"

namespace {

using namespace kiv;

std::string nested_array(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

std::string http_200(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The hub's /status answer as the snapshot shows it, for a hub the app runs.
std::string snapshot_of_status(const std::optional<nlohmann::json>& status) {
    core::Supervisor s;
    s.switch_on = true;
    core::HubProcess p;
    p.pid = 4242;
    s.process = p;
    s.health = nlohmann::json{{"ok", true}, {"pid", 4242}};
    s.status = status;
    core::Snapshot snap;
    snap.hub = core::gather_hub_view(s, core::Instant{});
    core::add_hub_texts(snap.hub);
    std::string out;
    EXPECT_TRUE(core::serialize_snapshot(snap, out).ok());
    return out;
}

} // namespace

TEST(JsonDepth, CountsOnlyBracketsOutsideStrings) {
    struct Case {
        const char* text;
        std::size_t limit;
        bool within;
    };
    const Case cases[] = {
        {.text = "", .limit = 0, .within = true},
        {.text = "1", .limit = 0, .within = true},
        {.text = "[]", .limit = 0, .within = false},
        {.text = "[]", .limit = 1, .within = true},
        {.text = "[[],{}]", .limit = 1, .within = false},
        {.text = "[[],{}]", .limit = 2, .within = true},
        {.text = "{\"a\":{\"b\":[1]}}", .limit = 3, .within = true},
        {.text = "{\"a\":{\"b\":[1]}}", .limit = 2, .within = false},
        {.text = "[\"[[[[{{{{\"]", .limit = 1, .within = true},
        {.text = "[\"\\\"[[[\"]", .limit = 1, .within = true},
        {.text = "[\"\\\\\",[[]]]", .limit = 2, .within = false},
        {.text = "]]]]][", .limit = 1, .within = true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base::json_depth_within(c.text, c.limit), c.within) << c.text << " " << c.limit;
    }
    EXPECT_TRUE(base::json_depth_within(nested_array(base::json_depth_limit)));
    EXPECT_FALSE(base::json_depth_within(nested_array(base::json_depth_limit + 1)));
}

// An answer nested 400,000 levels deep fits the client's 1 MiB cap; copying
// it into the snapshot overflowed the stack and ended the app.
TEST(FuzzRegression, DeeplyNestedStatusAnswerIsRefusedNotCopied) {
    const std::string deep = "{\"uptime_s\":5,\"last_crash\":" + nested_array(400000) + "}";
    ASSERT_LE(http_200(deep).size(), hub::answer_cap);
    EXPECT_FALSE(hub::read_json_answer(http_200(deep)).has_value());
    EXPECT_NE(snapshot_of_status(hub::read_json_answer(http_200(deep))).find("\"state\":\"up\""),
              std::string::npos);

    // As deep as the app's own files may be is still read and shown.
    const std::string ok = "{\"last_crash\":" + nested_array(base::json_depth_limit - 1) + "}";
    auto read = hub::read_json_answer(http_200(ok));
    ASSERT_TRUE(read.has_value());
    EXPECT_NE(snapshot_of_status(read).find(nested_array(base::json_depth_limit - 1)),
              std::string::npos);
}

// The same through a page's message: the argument readers copy and describe
// values recursively.
TEST(FuzzRegression, DeeplyNestedPageMessageIsRefused) {
    const std::string deep = "{\"kind\":\"invoke\",\"id\":1,\"cmd\":\"save_hub_settings\","
                             "\"payload\":{\"hub\":{\"env\":" +
                             nested_array(400000) + "}}}";
    auto call = platform::ui::wire::decode_call(deep);
    ASSERT_FALSE(call.ok());
    EXPECT_EQ(call.error(), "the message is nested too deeply");

    const std::string shallow = "{\"kind\":\"invoke\",\"id\":1,\"cmd\":\"wizard_run\","
                                "\"payload\":{\"spec\":{\"a\":" +
                                nested_array(100) + "}}}";
    EXPECT_TRUE(platform::ui::wire::decode_call(shallow).ok());
}

// A whole number past a double's range in a member the reader skips: the
// strict reader keeps it as written instead of failing on it, and the
// members it knows still refuse it by type.
TEST(FuzzRegression, HugeWholeNumbersAreKeptAsWritten) {
    const std::string huge = "1844" + std::string(320, '4') + "5651";
    auto settings = core::parse_settings("{\"extra\":[0," + huge + "],\"run_hub\":true}");
    ASSERT_TRUE(settings.ok()) << settings.error();
    EXPECT_TRUE(settings->run_hub);
    EXPECT_FALSE(core::parse_settings("{\"hub\":{\"port\":" + huge + "}}").ok());
}
