#include <algorithm>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/snapshot_json.h"
#include "tray_panel_fixture.h"

namespace kiv::test {
namespace {

using nlohmann::json;

// Sets the reason of the last exit, which the snapshot shows as its third
// status line ("Last crash: <reason> (at)").
void set_reason(core::Core& core, const std::string& reason) {
    auto s = core.supervisor.lock();
    s->last_exit = core::LastExit{"t", reason, 1};
}

std::string crash_line(const std::string& reason) {
    return "Last crash: " + reason + " (t)";
}

class SnapshotEventTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(shell.backend().invoke("panel", "plugin:event|listen",
                                           json{{"event", "kiv-app://snapshot"}, {"handler", 1}}));
        // A hidden window hears nothing; these tests look at a shown one.
        ASSERT_TRUE(panel().show());
    }
    ui::Window panel() { return *shell.app().get_window("panel"); }
    std::string tray_crash() {
        return shell.backend().item(shell.tray()->hub_crash.item())->spec.text;
    }
    std::vector<json> payloads() {
        std::vector<json> out;
        for (const auto& e : shell.backend().events("panel")) {
            out.push_back(json::parse(std::get<std::string>(e.body)));
        }
        return out;
    }

    ShellApp shell;
};

TEST_F(SnapshotEventTest, TheEventCarriesTheSnapshotsJsonAndTheTrayShowsTheSameSnapshot) {
    set_reason(*shell.core, "first");
    shell::emit_snapshot(shell.app(), *shell.services);
    ASSERT_TRUE(shell.backend().settle());

    auto events = shell.backend().events("panel");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "kiv-app://snapshot");
    std::string expected;
    ASSERT_TRUE(core::serialize_snapshot(core::build_snapshot(*shell.core), expected));
    // The uptime and restart countdown may differ between two builds; this
    // Core has neither.
    EXPECT_EQ(std::get<std::string>(events[0].body), expected);
    EXPECT_EQ(tray_crash(), crash_line("first"));
    EXPECT_EQ(shell.backend().tray("kiv")->spec.tooltip,
              "kiv \u00b7 " + payloads()[0]["hub"]["lines"][0].get<std::string>() + " \u00b7 " +
                  payloads()[0]["sleep_summary"].get<std::string>());
}

TEST_F(SnapshotEventTest, AHiddenWindowGetsNoSnapshotUntilShownAndNoneTwice) {
    ASSERT_TRUE(panel().hide());
    set_reason(*shell.core, "while hidden 1");
    shell::emit_snapshot(shell.app(), *shell.services);
    set_reason(*shell.core, "while hidden 2");
    shell::emit_snapshot(shell.app(), *shell.services);
    ASSERT_TRUE(shell.backend().settle());
    EXPECT_TRUE(shell.backend().events("panel").empty());
    // The tray follows every emission, shown or not.
    EXPECT_EQ(tray_crash(), crash_line("while hidden 2"));

    // Shown: the newest one, before anything else happens.
    ASSERT_TRUE(panel().show());
    ASSERT_EQ(payloads().size(), 1u);
    EXPECT_EQ(payloads()[0]["hub"]["lines"][2], crash_line("while hidden 2"));

    // The hub thread's once-a-second emission of an unchanged state, and
    // hiding and showing again: nothing new for the page.
    for (int i = 0; i < 3; ++i) {
        shell::emit_snapshot(shell.app(), *shell.services);
    }
    ASSERT_TRUE(panel().hide());
    ASSERT_TRUE(panel().show());
    ASSERT_TRUE(shell.backend().settle());
    EXPECT_EQ(payloads().size(), 1u);

    // A change gets through.
    set_reason(*shell.core, "shown");
    shell::emit_snapshot(shell.app(), *shell.services);
    ASSERT_TRUE(shell.backend().settle());
    ASSERT_EQ(payloads().size(), 2u);
    EXPECT_EQ(payloads()[1]["hub"]["lines"][2], crash_line("shown"));

    // Back to a state the page had before: that is a change too.
    set_reason(*shell.core, "while hidden 2");
    shell::emit_snapshot(shell.app(), *shell.services);
    ASSERT_TRUE(shell.backend().settle());
    ASSERT_EQ(payloads().size(), 3u);
}

TEST_F(SnapshotEventTest, AReloadedPageHearsTheStateAgain) {
    set_reason(*shell.core, "before the reload");
    shell::emit_snapshot(shell.app(), *shell.services);
    ASSERT_TRUE(shell.backend().settle());
    ASSERT_EQ(payloads().size(), 1u);

    // The new document listens afresh and gets the unchanged state.
    ASSERT_TRUE(shell.backend().reload("panel"));
    ASSERT_TRUE(shell.backend().invoke("panel", "plugin:event|listen",
                                       json{{"event", "kiv-app://snapshot"}, {"handler", 1}}));
    shell::emit_snapshot(shell.app(), *shell.services);
    ASSERT_TRUE(shell.backend().settle());
    EXPECT_EQ(payloads().size(), 2u);
}

TEST_F(SnapshotEventTest, EmissionsFromManyThreadsReachTheTrayInOrderAndThePageTheNewest) {
    std::mutex seen_mutex;
    std::vector<std::string> seen; // each event's line
    shell.backend().set_page_sink([&](const std::string& label, const ui::PageMessage& m) {
        if (label != "panel" || m.kind != ui::PageMessage::Kind::event) {
            return;
        }
        const json payload = json::parse(std::get<std::string>(m.body));
        std::lock_guard lock(seen_mutex);
        seen.push_back(payload["hub"]["lines"][2].get<std::string>());
    });

    // The emissions are serialised by the test only to know their order;
    // emit_snapshot itself neither waits nor locks.
    std::mutex order_mutex;
    std::vector<std::string> order;
    int next = 0;
    constexpr int threads = 8;
    constexpr int per_thread = 25;
    std::vector<std::thread> emitters;
    for (int t = 0; t < threads; ++t) {
        emitters.emplace_back([&] {
            for (int i = 0; i < per_thread; ++i) {
                std::lock_guard lock(order_mutex);
                const std::string reason = "r" + std::to_string(next++);
                set_reason(*shell.core, reason);
                shell::emit_snapshot(shell.app(), *shell.services);
                order.push_back(crash_line(reason));
            }
        });
    }
    for (auto& t : emitters) {
        t.join();
    }
    ASSERT_TRUE(shell.backend().settle());

    // The page may skip states that a newer one replaced while waiting, but
    // what it gets comes in the order made, and ends with the newest.
    std::lock_guard lock(seen_mutex);
    ASSERT_FALSE(seen.empty());
    ASSERT_LE(seen.size(), order.size());
    auto at = order.begin();
    for (const std::string& line : seen) {
        at = std::find(at, order.end(), line);
        ASSERT_NE(at, order.end()) << line << " out of order";
        ++at;
    }
    EXPECT_EQ(seen.back(), order.back());
    EXPECT_EQ(tray_crash(), order.back());
    EXPECT_TRUE(shell.backend().thread_violations().empty());
}

TEST_F(SnapshotEventTest, ASnapshotThatCannotBeWrittenStillReachesTheTray) {
    {
        auto settings = shell.core->settings.lock();
        settings->hub.python = std::filesystem::path("/opt/\xff/python3");
    }
    set_reason(*shell.core, "unwritable");
    shell::emit_snapshot(shell.app(), *shell.services);
    ASSERT_TRUE(shell.backend().settle());
    EXPECT_TRUE(shell.backend().events("panel").empty());
    EXPECT_EQ(tray_crash(), crash_line("unwritable"));

    {
        auto settings = shell.core->settings.lock();
        settings->hub.python = std::filesystem::path("/opt/kiv/python3");
    }
    shell::emit_snapshot(shell.app(), *shell.services);
    ASSERT_TRUE(shell.backend().settle());
    EXPECT_EQ(payloads().size(), 1u);
}

TEST(SnapshotEventEnd, EmittingWhileTheAppEndsNeitherBlocksNorFails) {
    ShellApp shell;
    ASSERT_TRUE(shell.backend().terminate(0));
    ASSERT_TRUE(shell.run->wait_exit().has_value());
    shell::emit_snapshot(shell.app(), *shell.services);
    std::thread([&] { shell::emit_snapshot(shell.app(), *shell.services); }).join();
}

} // namespace
} // namespace kiv::test
