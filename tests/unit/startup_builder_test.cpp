// The assembly of the app: plugins and handlers in their order, the window
// grants, and a second launch handed over to the running app.

#include <gtest/gtest.h>

#include "app/startup.h"
#include "context/app_context.h"
#include "platform/headless/headless_app.h"
#include "startup_fixture.h"
#include "support/wait.h"
#include "update/updates.h"

namespace kiv::startup_test {
namespace {

// A builder from the real assembly with scripted services, in a temporary
// home, on the headless backend.
struct Assembled {
    Assembled() {
        fs::create_directories(home);
        env["HOME"] = home.string();
        env["XDG_DATA_HOME"] = (dir / "xdg-data").string();
        env["XDG_STATE_HOME"] = (dir / "xdg-state").string();
    }

    ui::AppBuilder builder() {
        shell::SetupOptions setup;
        setup.power = std::make_shared<test::FakePower>();
        setup.probe = std::make_shared<test::NoLaunchd>();
        setup.login_items = std::make_shared<test::FakeLoginItems>();
        setup.env = [this](const std::string& name) {
            return lookup(name);
        };
        setup.threads.install_signal_handlers =
            []() -> base::Result<std::shared_ptr<platform::posix::SignalPipe>> {
            return base::fail("not in this test");
        };
        setup.threads.start_ticker = [](core::Ticker) {
            return base::Status{};
        };
        setup.threads.start_hub_thread = [](core::Core&, hub::SnapshotPush) {
            return base::Status{};
        };
        setup.threads.spawn_update_thread = [](std::shared_ptr<ui::App>,
                                               std::shared_ptr<update::Updates>) {
        };
        ui::SingleInstanceOptions instance;
        instance.folder = dir / "instance";
        instance.exit_after_handover = false;
        ui::AppBuilder b = app::make_app_builder(context, std::move(setup), services, instance);
        b.environment([this](const char* name) { return lookup(name); });
        return b;
    }

    std::optional<std::string> lookup(const std::string& name) const {
        auto it = env.find(name);
        return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    }

    test::TempDir dir;
    fs::path home = dir / "home";
    std::map<std::string, std::string> env;
    context::AssetTable assets;
    context::AppContext context = context::make_app_context(assets);
    // The app's parts, filled by the setup step.
    std::shared_ptr<shell::Services> services = std::make_shared<shell::Services>();
};

TEST(Assembly, PluginsHandlersAndGrantsAreInPlace) {
    Assembled a;
    auto run = platform::test_support::start(a.builder(), shell::run_event_handler(a.services));
    ASSERT_TRUE(run);
    ui::App& app = run->app();
    EXPECT_EQ(app.plugins(), (std::vector<std::string>{"single-instance", "dialog", "opener"}));
    EXPECT_EQ(app.identity().identifier, "com.kiv.app");
    EXPECT_EQ(app.identity().version, context::app_version());
    // The setup step ran: the updater reads the context's settings.
    ASSERT_NE(a.services->updates, nullptr);
    EXPECT_EQ(a.services->updates->config.plugins, context::plugin_settings());
    // The app menu was built with the app.
    EXPECT_TRUE(run->backend().app_menu());
    // The Core, the tray, the panel.
    EXPECT_NE(a.services->core, nullptr);
    EXPECT_TRUE(run->backend().tray(shell::tray_id));

    // The dispatcher answers a granted call; the grants refuse the others.
    auto snapshot = run->backend().invoke("panel", "snapshot");
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_TRUE(snapshot->ok) << snapshot->json().dump();
    EXPECT_TRUE(snapshot->json().contains("version"));
    auto refused = run->backend().invoke("wizard", "snapshot");
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_FALSE(refused->ok);
    auto remote = run->backend().invoke("panel", "snapshot", nlohmann::json::object(), false);
    ASSERT_TRUE(remote) << remote.error();
    EXPECT_FALSE(remote->ok);
}

TEST(Assembly, ASecondLaunchHandsOverAndBringsAWindowForward) {
    Assembled a;
    auto first = platform::test_support::start(a.builder(), shell::run_event_handler(a.services));
    ASSERT_TRUE(first);
    // The first run opened the wizard; the user closes it.
    ASSERT_TRUE(first->backend().request_close("wizard"));
    ASSERT_TRUE(test::wait_until([&] { return !first->backend().window("wizard"); }));

    // A second start with the same instance folder hands over and ends.
    ui::AppBuilder second = a.builder();
    auto backend = std::make_unique<HeadlessBackend>();
    auto built = second.build(std::move(backend));
    ASSERT_FALSE(built);
    EXPECT_NE(built.error().find("handed over"), std::string::npos) << built.error();

    // The running app brings a window forward: no checkout is known, so
    // the wizard opens again.
    ASSERT_TRUE(test::wait_until([&] { return first->backend().window("wizard").has_value(); }));
}

} // namespace
} // namespace kiv::startup_test
