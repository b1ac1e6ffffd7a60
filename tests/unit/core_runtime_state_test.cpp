/*
 * Checks the two small JSON files next to the settings, state.json and chat.json, and the Core
 * that writes them. The reader tests cover which documents are accepted and what happens to a file
 * that is not. The later tests build a Core on stub platform parts inside a TempDir, then write
 * its state from several threads and make a settings save fail. They compare what is on disk with
 * what the Core holds in memory.
 */
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/json_file.h"
#include "support/temp_dir.h"

using namespace kiv::core;
using kiv::test::read_text;
using kiv::test::TempDir;
using kiv::test::write_text;

TEST(RuntimeStateFile, ReaderTable) {
    struct Case {
        std::string text;
        std::optional<RuntimeState> state;
    };
    const Case cases[] = {
        {"{}", RuntimeState{}},
        {R"({"lid_engaged": true})", RuntimeState{true, std::nullopt}},
        {R"({"lid_engaged": false, "hub_pid": 4294967295, "other": 1})",
         RuntimeState{false, 4294967295u}},
        {R"({"hub_pid": null})", RuntimeState{}},
        {R"({"hub_pid": -1})", std::nullopt},
        {R"({"hub_pid": 4294967296})", std::nullopt},
        {R"({"hub_pid": 12.5})", std::nullopt},
        {R"({"hub_pid": 1, "hub_pid": 2})", std::nullopt},
        {R"({"other": 1, "other": 2})", std::nullopt},
        {R"({"lid_engaged": "yes"})", std::nullopt},
    };
    // An empty optional in the table means the text must be refused. The pid has to fit 32
    // unsigned bits: 4294967295 passes, 4294967296 does not. A repeated key is refused even when
    // the reader does not know it, though a single unknown key is skipped.
    for (const auto& c : cases) {
        auto r = parse_runtime_state(c.text);
        EXPECT_EQ(r.ok(), c.state.has_value()) << c.text;
        if (r.ok() && c.state) {
            EXPECT_EQ(*r, *c.state) << c.text;
        }
    }
}

TEST(RuntimeStateFile, LayoutOfBothSmallFiles) {
    TempDir dir;
    // Absent values are written as null instead of being left out, so the file has the same keys
    // in each state.
    ASSERT_TRUE(write_runtime_state_file(dir / "state.json", RuntimeState{}).ok());
    EXPECT_EQ(read_text(dir / "state.json"),
              "{\n  \"lid_engaged\": false,\n  \"hub_pid\": null\n}\n");
    ASSERT_TRUE(write_runtime_state_file(dir / "state.json", RuntimeState{true, 42}).ok());
    EXPECT_EQ(read_text(dir / "state.json"), "{\n  \"lid_engaged\": true,\n  \"hub_pid\": 42\n}\n");

    ASSERT_TRUE(write_chat_settings(ChatSettings{}, dir / "chat.json").ok());
    EXPECT_EQ(read_text(dir / "chat.json"), "{\n  \"kiv_home\": null,\n  \"python\": null\n}\n");
}

TEST(ChatFile, ReadingNeverFails) {
    TempDir dir;
    const auto path = dir / "chat.json";
    // There is no file yet, and that gives defaults too, with no error to handle.
    EXPECT_EQ(read_chat_settings(path), ChatSettings{});

    // The unknown key is skipped and does not spoil the two known ones.
    write_text(path, R"({"kiv_home": "/k", "python": "/p", "extra": [1]})");
    EXPECT_EQ(read_chat_settings(path), (ChatSettings{"/k", "/p"}));

    // One bad field spoils the document, and the file stays where it is.
    write_text(path, R"({"kiv_home": "/k", "python": 3})");
    EXPECT_EQ(read_chat_settings(path), ChatSettings{});
    EXPECT_TRUE(std::filesystem::exists(path));

    write_text(path, "{\"kiv_home\": \"\xFF\"}");
    EXPECT_EQ(read_chat_settings(path), ChatSettings{});
}

TEST(RuntimeStateFile, LoadMovesInvalidAsideButLeavesUnreadableInPlace) {
    TempDir dir;
    const auto path = dir / "state.json";
    // Well-formed JSON with a value out of range counts as invalid and is moved to .bad.
    // leave_in_place covers just a file that cannot be read as text, as the second half shows.
    write_text(path, R"({"hub_pid": -1})");
    auto invalid = load_json_file<RuntimeState>(path, parse_runtime_state,
                                                Unreadable::leave_in_place, runtime_state_file_cap);
    ASSERT_TRUE(invalid.message);
    EXPECT_TRUE(std::filesystem::exists(dir / "state.json.bad"));

    write_text(path, "\xFF");
    auto unreadable = load_json_file<RuntimeState>(
        path, parse_runtime_state, Unreadable::leave_in_place, runtime_state_file_cap);
    ASSERT_TRUE(unreadable.message);
    EXPECT_EQ(*unreadable.message,
              path.string() + " could not be read: stream did not contain valid UTF-8");
    EXPECT_TRUE(std::filesystem::exists(path));
}

namespace {
// Stands in for the system's power control: changes report success, sleep is never reported as
// disabled, and the lid rule counts as not installed.
struct NoPower : kiv::platform::SystemPower {
    kiv::base::Status set_disablesleep(bool) override { return {}; }
    kiv::platform::SleepDisabled read_sleep_disabled() override {
        return kiv::platform::SleepDisabled::no;
    }
    bool lid_rule_installed() override { return false; }
    kiv::base::Result<std::unique_ptr<kiv::platform::SleepAssertion>>
    create_assertion(const std::string&) override {
        return std::unique_ptr<kiv::platform::SleepAssertion>(new kiv::platform::SleepAssertion);
    }
};
struct NoProbe : kiv::platform::SystemProbe {
    bool launchd_service_loaded(const std::string&) override { return false; }
};

// Data, logs and home all lie inside dir, so dir has to outlive the Core.
std::unique_ptr<Core> make_core(const TempDir& dir) {
    CoreConfig c;
    c.data_dir = dir / "data";
    c.log_dir = dir / "logs";
    c.version = "1.2.3";
    c.home_dir = dir.path();
    c.power = std::make_shared<NoPower>();
    c.probe = std::make_shared<NoProbe>();
    return std::make_unique<Core>(std::move(c));
}
} // namespace

TEST(RuntimeStateFile, ConcurrentWritersEndWithTheLastValues) {
    TempDir dir;
    auto core = make_core(dir);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (std::uint32_t i = 0; i < 50; ++i) {
                {
                    // The guard ends with this block, before the write. Another thread may change
                    // the state in between, so a write need not carry the values set just above
                    // it.
                    auto rt = core->runtime.lock();
                    // Each thread has its own range of pids: thread 3 at step 7 sets 3007. The lid
                    // flag follows whether the step is odd, so the two fields change together
                    // under one lock.
                    rt->hub_pid = static_cast<std::uint32_t>(t * 1000) + i;
                    rt->lid_engaged = (i % 2) == 1;
                }
                write_runtime_state(*core);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // With the threads joined nothing else changes the state, so after this write file and memory
    // have to agree.
    write_runtime_state(*core);
    auto on_disk = parse_runtime_state(read_text(core->state_path));
    ASSERT_TRUE(on_disk.ok()) << on_disk.error();
    EXPECT_EQ(*on_disk, core->runtime.copy());
    // The data folder deleted while running comes back with the next write.
    std::filesystem::remove_all(core->data_dir);
    write_runtime_state(*core);
    EXPECT_TRUE(std::filesystem::exists(core->state_path));
}

TEST(CoreState, InstanceIdAndSaveFailureMessage) {
    TempDir dir;
    auto core = make_core(dir);
    // The id is 16 lowercase hex digits, and a newly made one has to differ.
    ASSERT_EQ(core->instance_id.size(), 16u);
    EXPECT_EQ(core->instance_id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(make_instance_id(), core->instance_id);

    // A folder where settings.json should be: the save is logged, not thrown.
    std::filesystem::create_directories(core->settings_path / "x");
    {
        auto s = core->settings.lock();
        s->run_hub = true;
        // The save runs while the settings lock is still held, on the value the guard refers to.
        save_settings(*core, *s);
    }
    EXPECT_TRUE(clone_settings(*core).run_hub) << "the live value keeps the change";
    const std::string log = read_text(core->logger->path());
    EXPECT_NE(log.find(core->settings_path.string() + " could not be saved: "), std::string::npos)
        << log;
}
