// The whole app as a process (kiv-testhost: the real start-up, setup step,
// threads and dispatcher on the headless backend) with the fake assistant
// as its hub: signals end it with status 0 after the orderly quit, a second
// launch hands over, and the loop's own exit requests are refused.

#include <csignal>
#include <gtest/gtest.h>

#include "core/runtime_state.h"
#include "core/settings.h"
#include "hub/probe.h"
#include "platform/posix/local_socket.h"
#include "startup_host.h"
#include "support/silent_socket.h"
#include "support/wait.h"

namespace kiv::startup_test {
namespace {

constexpr const char* quit_line = "kiv quit; normal sleep restored";

struct ProcessWorld {
    ProcessWorld() {
        world.home = fake.home();
        world.app_home = dir / "app";
        world.runtime = dir / "run";
        world.xdg = dir / "xdg";
        fs::create_directories(world.runtime);
    }

    // settings.json that runs the fake hub.
    void run_the_hub() {
        core::Settings settings;
        settings.run_hub = true;
        settings.hub = fake.hub_settings();
        ASSERT_TRUE(core::write_settings_file(world.app_home / "settings.json", settings));
    }
    // settings.json without a hub: no first run, no wizard.
    void no_first_run() {
        ASSERT_TRUE(core::write_settings_file(world.app_home / "settings.json", core::Settings{}));
    }

    fs::path log_path() const { return world.app_home / "logs" / "app.log"; }
    std::vector<std::string> log() const { return test::app_log_texts(log_path()); }
    bool log_has_prefix(const std::string& prefix) const {
        for (const std::string& l : log()) {
            if (l.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }
    ::testing::AssertionResult log_in_order(const std::vector<std::string>& prefixes) const {
        const auto lines = log();
        std::size_t at = 0;
        for (const std::string& want : prefixes) {
            while (at < lines.size() && lines[at].rfind(want, 0) != 0) {
                ++at;
            }
            if (at == lines.size()) {
                std::string all;
                for (const auto& l : lines) {
                    all += "\n  " + l;
                }
                return ::testing::AssertionFailure() << "missing (in order): " << want << all;
            }
            ++at;
        }
        return ::testing::AssertionSuccess();
    }

    test::FakeAssistant fake;
    test::TempDir dir;
    TestHost::World world;
};

std::string started_line(const nlohmann::json& ready) {
    return "kiv " + ready["version"].get<std::string>() + " started (pid " +
           std::to_string(ready["pid"].get<long long>()) + ")";
}

TEST(WholeApp, SigintStopsTheHubAndEndsWithStatusZero) {
    ProcessWorld w;
    w.run_the_hub();
    TestHost host(w.world);
    auto ready = host.ready();
    ASSERT_TRUE(ready);
    EXPECT_EQ((*ready)["log"], w.log_path().string());

    // The hub the app started comes up.
    ASSERT_TRUE(
        test::wait_until([&] { return w.log_has_prefix("hub: pid "); }, std::chrono::seconds(30)));
    const hub::LockHolder running = hub::read_hub_lock(w.fake.lock());
    ASSERT_TRUE(running.held);

    host.signal(SIGINT);
    EXPECT_EQ(host.wait_exit(), 0);

    EXPECT_TRUE(w.log_in_order({
        started_line(*ready),
        "run the hub: on (saved setting)",
        "hub: started pid ",
        "hub: pid ",
        "received signal 2; quitting",
    }));
    ASSERT_FALSE(w.log().empty());
    EXPECT_EQ(w.log().back(), quit_line);
    // The hub is gone and the next run finds nothing to take over.
    EXPECT_FALSE(hub::read_hub_lock(w.fake.lock()).held);
    auto state = core::parse_runtime_state(test::read_text(w.world.app_home / "state.json"));
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, core::RuntimeState{});
}

TEST(WholeApp, SigtermAndSighupQuitToo) {
    for (int signal : {SIGTERM, SIGHUP}) {
        ProcessWorld w;
        w.no_first_run();
        TestHost host(w.world);
        ASSERT_TRUE(host.ready());
        host.signal(signal);
        EXPECT_EQ(host.wait_exit(), 0) << signal;
        EXPECT_TRUE(w.log_in_order({"received signal " + std::to_string(signal) + "; quitting"}));
        EXPECT_EQ(w.log().back(), quit_line);
    }
}

TEST(WholeApp, ASilentSystemBusNeitherFreezesTheAppNorStopsAnOrderlyQuit) {
    // The saved mode keeps the machine awake, which asks logind on the
    // system bus; the bus accepts and never says a word.
    ProcessWorld w;
    w.no_first_run();
    test::SilentSocket bus(w.dir / "system_bus");
    ASSERT_TRUE(bus.listening());
    w.world.env["DBUS_SYSTEM_BUS_ADDRESS"] = bus.bus_address();

    {
        // SIGTERM while the start waits for the bus.
        TestHost host(w.world);
        ASSERT_TRUE(test::wait_until([&] { return bus.accepted() >= 1; }));
        host.signal(SIGTERM);
        EXPECT_EQ(host.wait_exit(), 0);
        EXPECT_TRUE(w.log_in_order({"received signal 15; quitting"}));
        EXPECT_EQ(w.log().back(), quit_line);
    }
    {
        // The app starts all the same, and a later attempt (on the main
        // thread) gives up in time too.
        TestHost host(w.world);
        ASSERT_TRUE(host.ready());
        const int before = bus.accepted();
        const nlohmann::json changed =
            host.ok(R"(invoke panel set_sleep_mode {"mode":"keep_awake_on_ac"})");
        EXPECT_EQ(changed["ok"], true);
        EXPECT_GT(bus.accepted(), before);
        EXPECT_EQ(host.request("ping"), "ok \"pong\"");
        EXPECT_EQ(host.request("quit"), "ok null");
        EXPECT_EQ(host.wait_exit(), 0);
        EXPECT_EQ(w.log().back(), quit_line);
    }
}

TEST(WholeApp, ASecondLaunchHandsOverAndEndsWithStatusZero) {
    ProcessWorld w;
    TestHost first(w.world);
    ASSERT_TRUE(first.ready());
    // A first run opens the wizard; the user closes it.
    EXPECT_EQ(first.request("wait-window wizard"), "ok null");
    EXPECT_EQ(first.request("close wizard"), "ok null");
    EXPECT_EQ(first.request("wait-gone wizard"), "ok null");

    {
        TestHost second(w.world);
        EXPECT_EQ(second.wait_exit(), 0);
        EXPECT_TRUE(second.lines_starting("ready").empty());
    }
    // The running app brought a window forward: with no checkout known, the
    // wizard again.
    EXPECT_EQ(first.request("wait-window wizard"), "ok null");
    const nlohmann::json windows = first.ok("windows");
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[1]["label"], "wizard");
    EXPECT_EQ(windows[1]["focused"], true);

    EXPECT_EQ(first.request("quit"), "ok null");
    EXPECT_EQ(first.wait_exit(), 0);
    EXPECT_EQ(w.log().back(), quit_line);
}

TEST(WholeApp, ASecondLaunchWithoutADisplayHandsOverAndIdleConnectionsDoNotStopIt) {
    // The running app (its instance folder where the app itself looks for
    // it) with a few connections from the user's own processes that say
    // nothing.
    ProcessWorld w;
    w.no_first_run();
    w.world.instance = "com.kiv.app";
    TestHost first(w.world);
    ASSERT_TRUE(first.ready());
    const fs::path instance = w.world.runtime / w.world.instance;
    std::vector<posix::UniqueFd> idle;
    for (int i = 0; i < 3; ++i) {
        auto fd = posix::connect_local(instance / "instance.sock", std::chrono::seconds(5));
        ASSERT_TRUE(fd) << fd.error();
        idle.push_back(std::move(*fd));
    }

    // The app itself, launched again with no display at all.
    posix::SpawnOptions o;
    o.program = KIV_APP;
    o.env = {
        {"HOME", w.world.home.string()},
        {"KIV_APP_HOME", w.world.app_home.string()},
        {"XDG_RUNTIME_DIR", w.world.runtime.string()},
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
    };
    o.err = posix::Stdio::piped();
    auto second = posix::spawn(o);
    ASSERT_TRUE(second) << second.error();
    posix::UniqueFd err = (*second)->take_stderr();
    std::string said;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err.get(), buf, sizeof buf)) > 0) {
        said.append(buf, static_cast<std::size_t>(n));
    }
    auto status = (*second)->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(posix::exit_code_of(*status), 0) << said;

    // The running app brought a window forward: with no checkout known,
    // the wizard.
    EXPECT_EQ(first.request("wait-window wizard"), "ok null");
    EXPECT_EQ(first.request("quit"), "ok null");
    EXPECT_EQ(first.wait_exit(), 0);
}

TEST(WholeApp, TheLoopsOwnExitRequestIsRefusedAndOneWithACodeEnds) {
    ProcessWorld w;
    w.no_first_run();
    TestHost host(w.world);
    ASSERT_TRUE(host.ready());
    EXPECT_EQ(host.request("exit-request"), "ok null");
    EXPECT_EQ(host.request("settle"), "ok null");
    EXPECT_EQ(host.request("ping"), "ok \"pong\"");
    EXPECT_FALSE(host.wait_exit(std::chrono::seconds(0)));

    host.send("exit-request 0");
    EXPECT_EQ(host.wait_exit(), 0);
    EXPECT_EQ(w.log().back(), quit_line);
}

TEST(WholeApp, TheEndOfItsInputQuits) {
    ProcessWorld w;
    w.no_first_run();
    TestHost host(w.world);
    ASSERT_TRUE(host.ready());
    host.close_input();
    EXPECT_EQ(host.wait_exit(), 0);
    EXPECT_EQ(w.log().back(), quit_line);
}

TEST(WholeApp, PagesTalkToTheRealDispatcherThroughTheHost) {
    ProcessWorld w;
    w.no_first_run();
    TestHost host(w.world, {"--watch-pages"});
    ASSERT_TRUE(host.ready());

    // A call as the panel, answered by the real dispatcher.
    const nlohmann::json snapshot = host.ok("invoke panel snapshot");
    EXPECT_EQ(snapshot["ok"], true);
    EXPECT_TRUE(snapshot["body"].contains("version"));
    // The same from content that is not the app's own is refused.
    EXPECT_EQ(host.ok("invoke-remote panel snapshot")["ok"], false);
    // The settings window may not call what only the panel may.
    host.ok("menu settings");
    EXPECT_EQ(host.request("wait-window settings"), "ok null");
    EXPECT_EQ(host.ok("invoke settings panel_fit {\"height\": 300}")["ok"], false);

    // A page's own wire message; its answer comes back as a page line.
    EXPECT_EQ(host.request(R"(feed panel {"kind":"invoke","id":77,"cmd":"snapshot","payload":{}})"),
              "ok null");
    ASSERT_TRUE(test::wait_until([&] {
        for (const std::string& l : host.lines_starting("page panel ")) {
            auto m = nlohmann::json::parse(l.substr(11));
            if (m["kind"] == "reply" && m["id"] == 77) {
                return m["ok"] == true && m["json"].contains("version");
            }
        }
        return false;
    }));

    // The app's assets come with the page's security policy.
    const nlohmann::json index = host.ok("asset /index.html");
    EXPECT_EQ(index["content_type"].get<std::string>().rfind("text/html", 0), 0u);
    EXPECT_NE(index["csp"].get<std::string>().find("script-src"), std::string::npos);
    EXPECT_EQ(host.request("asset /missing.js").rfind("err ", 0), 0u);

    EXPECT_EQ(host.request("quit"), "ok null");
    EXPECT_EQ(host.wait_exit(), 0);
}

} // namespace
} // namespace kiv::startup_test
