#pragma once

// A headless app set up the way the app's setup step leaves it for the tray,
// the panel, the snapshot event and the quit: the Core (with a scripted
// power controller) and the chat state registered, the tray menu built and
// registered, the panel state with a test clock, the hidden panel window and
// the first snapshot. Its run handler does what the app's does at exit:
// the shutdown.

#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "chat/chats.h"
#include "core/core.h"
#include "platform/app.h"
#include "platform/headless/headless_app.h"
#include "platform/system_probe.h"
#include "shell/panel.h"
#include "shell/quit.h"
#include "shell/snapshot_event.h"
#include "shell/tray_menu.h"
#include "sleep_fixture.h"
#include "support/fake_hub.h"
#include "support/temp_dir.h"

namespace kiv::test {

namespace ui = platform::ui;
using platform::headless::HeadlessApp;
using platform::headless::HeadlessBackend;

class NoLaunchd final : public platform::SystemProbe {
public:
    bool launchd_service_loaded(const std::string&) override { return false; }
};

class ShellApp {
public:
    struct Options {
        core::Settings settings;
        core::RuntimeState runtime;
        core::LoginStatus login = core::LoginStatus::not_registered;
        bool panel = true;
        HeadlessBackend::Options backend;
        // How the shutdown at exit waits for a hub.
        shell::HubStopTimings timings;
    };

    ShellApp() : ShellApp(Options{}) {}

    explicit ShellApp(Options options)
        : power(std::make_shared<FakePower>()), timings(std::move(options.timings)) {
        core::CoreConfig c;
        c.data_dir = dir / "data";
        c.log_dir = dir / "logs";
        c.version = "1.2.3";
        c.home_dir = dir / "home";
        c.settings = std::move(options.settings);
        c.runtime = options.runtime;
        c.login_status = options.login;
        c.power = power;
        c.probe = std::make_shared<NoLaunchd>();
        c.instance_id = "0123456789abcdef";
        core = std::make_shared<core::Core>(std::move(c));
        chats = std::make_shared<chat::Chats>(dir / "data" / "chat.json", dir / "home");
        panel_state = std::make_shared<shell::PanelState>(
            [this] { return core::Instant{} + std::chrono::milliseconds(now_ms.load()); });

        ui::AppBuilder builder;
        builder.identity(ui::AppIdentity{"com.kiv.test", "kiv", "1.2.3"});
        builder.grants(ui::allow_all_local_grants());
        const bool with_panel = options.panel;
        builder.setup([this, with_panel](ui::App& app) -> base::Status {
            app.manage(core);
            app.manage(chats);
            auto tray = shell::create_tray(app);
            if (!tray) {
                return std::move(tray).take_error();
            }
            app.manage(*tray);
            app.manage(panel_state);
            if (with_panel) {
                if (auto made = shell::create_panel_window(app); !made) {
                    return made;
                }
            }
            shell::emit_snapshot(app);
            return {};
        });
        HeadlessApp::Options app_options;
        app_options.backend = std::move(options.backend);
        auto started = HeadlessApp::start(
            std::move(builder),
            [this](ui::App& app, ui::RunEvent& event) {
                if (event.kind() == ui::RunEvent::Kind::exit_requested && !event.exit_code()) {
                    event.prevent_exit();
                }
                if (event.kind() == ui::RunEvent::Kind::exit) {
                    shell::shutdown(app, timings);
                }
            },
            app_options);
        if (!started) {
            ADD_FAILURE() << started.error();
            return;
        }
        run = std::move(*started);
    }

    ui::App& app() { return run->app(); }
    std::shared_ptr<ui::App> handle() { return run->handle(); }
    HeadlessBackend& backend() { return run->backend(); }
    std::shared_ptr<shell::TrayMenu> tray() { return app().try_get<shell::TrayMenu>(); }

    // Runs `f` on the main thread and waits for it.
    void on_main(const std::function<void()>& f) {
        ASSERT_TRUE(app().call_on_main([&]() -> base::Status {
            f();
            return {};
        }));
    }

    void advance(std::chrono::milliseconds d) { now_ms += d.count(); }

    // The app log's texts without their time stamps.
    std::vector<std::string> log() const { return app_log_texts(core->logger->path()); }

    TempDir dir;
    std::shared_ptr<FakePower> power;
    shell::HubStopTimings timings;
    std::shared_ptr<core::Core> core;
    std::shared_ptr<chat::Chats> chats;
    std::atomic<std::int64_t> now_ms{1'000'000};
    std::shared_ptr<shell::PanelState> panel_state;
    // Last: it ends (and runs the shutdown) before the rest goes.
    std::unique_ptr<HeadlessApp> run;
};

} // namespace kiv::test
