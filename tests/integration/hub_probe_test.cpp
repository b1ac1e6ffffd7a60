/*
 * Checks how the app finds a hub and decides who is running it: resolving the configuration
 * through the status command, reading the hub's lock file, and asking launchctl about a launchd
 * agent. ProbeTest hands made-up instants to resolve_hub, so retry times are tested without
 * waiting; the supervisor carries the launch spec, the cached result, the last problem and the
 * retry instant from call to call. The lock and agent tests work on real files, file locks,
 * property lists and a small script in temporary folders.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "base/text.h"
#include "hub/launch_spec.h"
#include "hub/probe.h"
#include "hub/supervisor.h"
#include "platform/linux/system_probe.h"
#include "platform/posix/unique_fd.h"
#include "support/fake_hub.h"
#include "support/wait.h"

using namespace kiv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::FakeAssistant;
using test::read_text;
using test::write_text;

namespace {

// Answers with whatever loaded holds and counts the calls, so a test can tell a "no" from
// launchctl apart from a question that was never asked.
class ScriptedProbe final : public platform::SystemProbe {
public:
    bool launchd_service_loaded(const std::string& label) override {
        ++calls;
        last_label = label;
        return loaded;
    }
    bool loaded = true;
    int calls = 0;
    std::string last_label;
};

// An environment with nothing but HOME, which keeps the variables of the machine running the tests
// out of the launch spec. The lambda holds its own copy of the path, so it may outlive the
// argument.
hub::EnvLookup home_only(const fs::path& home) {
    return [home](const std::string& name) -> std::optional<std::string> {
        if (name == "HOME") {
            return home.string();
        }
        return std::nullopt;
    };
}

class ProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        s.log = std::make_shared<core::Logger>(fake.root() / "logs" / "app.log");
        s.home_dir = fake.home();
        // Every resolve_hub call in these tests works from this spec, so set-up stops with the
        // reason if none could be built.
        hub::set_hub_spec(s,
                          hub::build_hub_launch_spec(fake.hub_settings(), home_only(fake.home())));
        ASSERT_TRUE(s.spec.has_value()) << s.spec_problem.value_or("");
    }

    std::vector<std::string> logged() {
        return test::app_log_texts(fake.root() / "logs" / "app.log");
    }

    // How many times the fake's command line ran.
    std::size_t fake_runs() {
        // Each run adds one line, so tests compare two counts to see whether a call started the
        // command.
        return kiv::base::split_lines(read_text(fake.checkout() / "kiv_fake.pids")).size();
    }

    FakeAssistant fake;
    core::Supervisor s;
    // Tests add seconds to this instant instead of sleeping.
    const core::Instant t0 = core::Instant{} + 1000h;
};

} // namespace

TEST_F(ProbeTest, ResolvesOnceAndCaches) {
    auto r = hub::resolve_hub(s, t0);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->control_port, fake.port());
    EXPECT_EQ(r->data_dir, fake.data_dir());
    EXPECT_EQ(r->hub_dir, fake.hub_dir());
    EXPECT_EQ(r->lock, fake.lock());
    EXPECT_EQ(s.resolved, r);
    const auto runs = fake_runs();
    // A new run would now fail, so the equal result one second later can only come from the cache;
    // the unchanged run count confirms it.
    fake.write_config({{"status", {{"exit_code", 1}}}});
    EXPECT_EQ(hub::resolve_hub(s, t0 + 1s), r);
    EXPECT_EQ(fake_runs(), runs);
    EXPECT_TRUE(logged().empty());
}

TEST_F(ProbeTest, DefaultsFromTheStatusCommandsHome) {
    // no data folder in the settings, none in the answer
    auto settings = fake.hub_settings();
    settings.data_dir.reset();
    // SetUp built the spec with the data folder set, so it has to be built again from the changed
    // settings.
    hub::set_hub_spec(s, hub::build_hub_launch_spec(settings, home_only(fake.home())));
    // With the three paths missing from the answer too, they are derived from HOME:
    // .local/share/kiv, then hub inside it, then hub.lock inside that.
    fake.write_config({{"status", {{"omit", {"data_dir", "hub_dir", "lock"}}}}});
    auto r = hub::resolve_hub(s, t0);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->data_dir, fake.home() / ".local/share/kiv");
    EXPECT_EQ(r->hub_dir, fake.home() / ".local/share/kiv/hub");
    EXPECT_EQ(r->lock, fake.home() / ".local/share/kiv/hub/hub.lock");
}

TEST_F(ProbeTest, FailuresAreLoggedOncePerTextAndRetriedLater) {
    // Text ahead of the JSON makes the whole output unreadable as JSON.
    fake.write_config({{"status", {{"prefix", "warning: an old config file\n"}}}});
    EXPECT_FALSE(hub::resolve_hub(s, t0));
    ASSERT_EQ(logged().size(), 1u);
    EXPECT_TRUE(logged()[0].starts_with("hub: kiv hub status --json: ")) << logged()[0];
    // The next try is due 15 s after the failed one, counted from the instant passed in.
    EXPECT_EQ(s.resolve_retry_at, t0 + 15s);

    // nothing runs before the retry instant
    const auto runs = fake_runs();
    EXPECT_FALSE(hub::resolve_hub(s, t0 + 14s));
    EXPECT_EQ(fake_runs(), runs);
    // the same failure again is not logged again
    EXPECT_FALSE(hub::resolve_hub(s, t0 + 15s));
    // The retry instant itself is already late enough: at t0 + 14s nothing ran, at t0 + 15s the
    // command runs once.
    EXPECT_EQ(fake_runs(), runs + 1);
    EXPECT_EQ(logged().size(), 1u);
    EXPECT_EQ(s.resolve_retry_at, t0 + 30s);

    // Of the error output only the last line that is not blank is reported, with the space around
    // it trimmed: "the last line".
    fake.write_config(
        {{"status", {{"exit_code", 3}, {"stderr", "Traceback\n\n   the last line  \r\n \n"}}}});
    EXPECT_FALSE(hub::resolve_hub(s, t0 + 30s));
    // A different failure text is logged again. This one has an exit code but no error output,
    // hence "no output".
    fake.write_config({{"status", {{"exit_code", 4}}}});
    EXPECT_FALSE(hub::resolve_hub(s, t0 + 45s));
    // Valid JSON, but a list, so there is no control port to find in it.
    fake.write_config({{"status", {{"stdout", "[]"}}}});
    EXPECT_FALSE(hub::resolve_hub(s, t0 + 60s));
    fake.write_config(nlohmann::json::object());
    EXPECT_TRUE(hub::resolve_hub(s, t0 + 75s));
    const auto lines = logged();
    // One line from the bad JSON, which was logged once for two failures, three from the different
    // failures after it, and one for the recovery.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], "hub: kiv hub status failed: the last line");
    EXPECT_EQ(lines[2], "hub: kiv hub status failed: no output");
    EXPECT_EQ(lines[3], "hub: kiv hub status --json has no control port");
    EXPECT_EQ(lines[4], "hub: configuration resolved again");
    // Success also clears the remembered problem.
    EXPECT_FALSE(s.resolve_problem);
}

TEST_F(ProbeTest, StatusCommandTimeLimit) {
    // Far below the 30 s the command sleeps, so the limit ends the run; the logged text names the
    // limit.
    s.status_timeout = 1s;
    fake.write_config({{"status", {{"sleep_s", 30}}}});
    EXPECT_FALSE(hub::resolve_hub(s, t0));
    EXPECT_EQ(logged(), std::vector<std::string>{"hub: kiv hub status did not answer within 1s"});
}

TEST_F(ProbeTest, LargeAnswerAndALingeringGrandchild) {
    // More than a pipe holds, and a grandchild that keeps the pipes open
    // longer than the limit: the answer still arrives.
    s.status_timeout = 10s;
    // 1 << 19 is 524288 bytes: beyond the usual 64 KiB of a Linux pipe, yet below the 1048576
    // bytes at which an answer is refused.
    fake.write_config({{"status", {{"big_output_bytes", 1 << 19}, {"grandchild_s", 60}}}});
    auto r = hub::resolve_hub(s, t0);
    ASSERT_TRUE(r.has_value()) << (logged().empty() ? "" : logged()[0]);
    EXPECT_EQ(r->control_port, fake.port());
}

// The peak resident memory of this process so far, in KiB.
long peak_resident_kib() {
    const std::string status = read_text("/proc/self/status");
    for (std::string_view line : kiv::base::split_lines(status)) {
        if (line.starts_with("VmHWM:")) {
            // Skips the six characters of "VmHWM:"; stol passes over the blanks and stops at the
            // unit, so "VmHWM:  5120 kB" gives 5120.
            return std::stol(std::string(line.substr(6)));
        }
    }
    // No such line; the caller requires a value above zero before it goes on.
    return -1;
}

TEST_F(ProbeTest, AFloodingStatusCommandIsRefusedInBoundedMemory) {
    // 256 MiB of answer: kept up to the cap, the rest read and dropped.
    s.status_timeout = 120s;
    // Puts a shell in place of the fake's status command, since only the spec decides what
    // resolve_hub runs.
    s.spec->status.program = "/bin/sh";
    s.spec->status.args = {"-c", "/usr/bin/head -c 268435456 /dev/zero"};
    // The peak never falls, so the difference after the call bounds what the call added to it.
    const long before = peak_resident_kib();
    ASSERT_GT(before, 0);
    EXPECT_FALSE(hub::resolve_hub(s, t0));
    // In KiB, so 64 MiB: ample room for ordinary use, but a quarter of the flood.
    EXPECT_LT(peak_resident_kib() - before, 64 * 1024) << "the flood was kept in memory";
    EXPECT_EQ(logged(), std::vector<std::string>{"hub: kiv hub status failed: its standard "
                                                 "output was longer than 1048576 bytes"});
}

TEST_F(ProbeTest, InterpreterThatCannotRun) {
    // The folder does not exist, so the program cannot even start; the log then names its path and
    // the system's error.
    s.spec->status.program = fake.root() / "gone" / "python";
    EXPECT_FALSE(hub::resolve_hub(s, t0));
    EXPECT_EQ(logged(),
              std::vector<std::string>{"hub: " + (fake.root() / "gone" / "python").string() +
                                       " could not run: No such file or directory (os "
                                       "error 2)"});
}

TEST(HubLock, HeldWithAndWithoutPid) {
    test::TempDir dir;
    const auto lock = dir / "hub.lock";
    // A missing file reads as not held and without a pid, the same as a file nobody has locked.
    EXPECT_EQ(hub::read_hub_lock(lock), hub::LockHolder{});

    write_text(lock, " 4242\n");
    EXPECT_EQ(hub::read_hub_lock(lock), hub::LockHolder{}); // present but not locked

    // A flock belongs to the open file, not to the process, so a separate open of the same path
    // meets the lock even from within this test.
    platform::posix::UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(hub::read_hub_lock(lock), (hub::LockHolder{true, 4242}));
    // The lock decides whether it is held, the text only who holds it. None of these is a single
    // pid that fits 32 bits: 4294967296 is one more than the largest such number.
    for (const char* text : {"", "not a pid", "-1", "4294967296", "12 34"}) {
        write_text(lock, text);
        EXPECT_EQ(hub::read_hub_lock(lock), (hub::LockHolder{true, std::nullopt})) << text;
    }
    // A leading plus sign is accepted.
    write_text(lock, "+17");
    EXPECT_EQ(hub::read_hub_lock(lock), (hub::LockHolder{true, 17}));
    // A pid file is a few bytes: a longer one is held, but names nobody.
    write_text(lock, "17" + std::string(5000, ' '));
    EXPECT_EQ(hub::read_hub_lock(lock), (hub::LockHolder{true, std::nullopt}));
}

TEST(HubLock, OnlyARegularFileIsALockAndNothingBlocks) {
    test::TempDir dir;
    const auto fifo = dir / "fifo.lock";
    // Opening a fifo for reading normally waits for a writer, and none ever comes here, so a plain
    // open would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(dir / "folder.lock");
    // A link to a device that never ends: reading it to the end would not return.
    fs::create_symlink("/dev/zero", dir / "device.lock");
    for (const fs::path& lock : {fifo, dir / "folder.lock", dir / "device.lock"}) {
        EXPECT_EQ(hub::read_hub_lock(lock), hub::LockHolder{}) << lock;
        EXPECT_FALSE(hub::hub_lock_held_by(lock, static_cast<std::uint32_t>(::getpid()))) << lock;
    }
}

TEST(HubLock, HeldByTheFakeHub) {
    FakeAssistant fake;
    auto hub = fake.start_hub_elsewhere();
    // The hub takes its lock some time after its process starts.
    ASSERT_TRUE(test::wait_until([&] { return hub::read_hub_lock(fake.lock()).held; }));
    const auto pid = static_cast<std::uint32_t>(hub->pid());
    EXPECT_EQ(hub::read_hub_lock(fake.lock()).pid, pid);
    // The system shows the hub itself holding it, and nobody else.
    EXPECT_TRUE(hub::hub_lock_held_by(fake.lock(), pid));
    // Being able to read the lock file does not make this process its holder.
    EXPECT_FALSE(hub::hub_lock_held_by(fake.lock(), static_cast<std::uint32_t>(::getpid())));
    EXPECT_FALSE(hub::hub_lock_held_by(fake.lock(), 1));
}

namespace {

// Writes a property list with a program and, only if given, KIV_DATA_DIR; the environment
// dictionary is there either way.
void write_agent(const fs::path& home, const std::optional<std::string>& data_dir) {
    plist_t root = plist_new_dict();
    plist_t args = plist_new_array();
    plist_array_append_item(args, plist_new_string("/usr/bin/python3"));
    // The dictionary takes over the item, so freeing root at the end frees the whole tree.
    plist_dict_set_item(root, "ProgramArguments", args);
    plist_t env = plist_new_dict();
    if (data_dir) {
        plist_dict_set_item(env, "KIV_DATA_DIR", plist_new_string(data_dir->c_str()));
    }
    plist_dict_set_item(root, "EnvironmentVariables", env);
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    write_text(hub::launch_agent_plist_path(home), std::string(xml, length));
    // The XML text is a buffer of its own, not part of the tree, and needs its own free.
    free(xml);
    plist_free(root);
}

} // namespace

TEST(LaunchAgentTest, ServesTheSameDataFolderOnly) {
    test::TempDir dir;
    const fs::path home = dir / "home";
    const fs::path data = dir / "data";
    fs::create_directories(data);
    fs::create_directory_symlink(data, dir / "data-link");
    ScriptedProbe probe;

    // With no property list the answer is no, and the probe is not even asked.
    EXPECT_FALSE(hub::launchd_agent_serves(&probe, home, data)); // no agent
    EXPECT_EQ(probe.calls, 0);

    // The agent names the link and the caller the real folder, so the two match only once links
    // are resolved.
    write_agent(home, (dir / "data-link").string());
    EXPECT_TRUE(hub::launchd_agent_serves(&probe, home, data)); // links resolved
    EXPECT_EQ(probe.last_label, "com.kiv.hub");
    // The right folder is not enough: the service must also be loaded.
    probe.loaded = false;
    EXPECT_FALSE(hub::launchd_agent_serves(&probe, home, data));
    probe.loaded = true;
    const int calls = probe.calls;
    EXPECT_FALSE(hub::launchd_agent_serves(&probe, home, dir / "other"));
    EXPECT_EQ(probe.calls, calls); // launchctl is not asked about another folder

    // Without KIV_DATA_DIR the agent is taken to serve .local/share/kiv under the home folder.
    write_agent(home, std::nullopt); // the agent's default data folder
    EXPECT_TRUE(hub::launchd_agent_serves(&probe, home, home / ".local/share/kiv"));
    EXPECT_FALSE(hub::launchd_agent_serves(&probe, home, data));
    // With no probe to ask, even the matching folder gives false.
    EXPECT_FALSE(hub::launchd_agent_serves(nullptr, home, home / ".local/share/kiv"));
}

TEST(LinuxSystemProbe, RunsLaunchctlPrint) {
    test::TempDir dir;
    const fs::path script = dir / "launchctl";
    const fs::path record = dir / "args";
    auto write_script = [&](int code) {
        write_text(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() +
                               "'\necho noise; echo more >&2\nexit " + std::to_string(code) + "\n");
        ::chmod(script.c_str(), 0755);
    };
    write_script(0);
    platform::linux::SystemProbe probe(script);
    EXPECT_TRUE(probe.launchd_service_loaded("com.kiv.hub"));
    // The service is addressed in the domain of the current user, so the user id is part of the
    // argument.
    EXPECT_EQ(read_text(record), "print\ngui/" + std::to_string(::getuid()) + "/com.kiv.hub\n");
    write_script(113);
    EXPECT_FALSE(probe.launchd_service_loaded("com.kiv.hub"));

    // A launchctl that cannot be started counts as "not loaded".
    platform::linux::SystemProbe missing(dir / "no-launchctl");
    EXPECT_FALSE(missing.launchd_service_loaded("com.kiv.hub"));
    // this machine has no launchctl at the real path: no agent is loaded
    if (!fs::exists("/bin/launchctl")) {
        EXPECT_FALSE(platform::linux::SystemProbe().launchd_service_loaded("com.kiv.hub"));
    }
}
