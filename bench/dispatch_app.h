/*
 * Builds a headless app with one "panel" window whose commands run against a real Core.
 * start_dispatch_app fills a CoreConfig, wraps it in a shared Core and hands the AppBuilder's
 * steps to HeadlessApp::start. The command handler and the setup step share one Services object,
 * and setup puts the Core into it. A caller that passes its own Services can therefore build a
 * second handler over the same Core.
 */
#pragma once

// The app both dispatch benchmarks call into: a Core with hub settings, the
// real grants and dispatcher, and one panel window on the headless backend.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "commands/dispatcher.h"
#include "core/core.h"
#include "platform/app.h"
#include "platform/headless/headless_app.h"
#include "platform/system_power.h"
#include "shell/services.h"

namespace kiv::bench {

class IdlePower final : public platform::SystemPower {
public:
    base::Status set_disablesleep(bool) override { return {}; }
    platform::SleepDisabled read_sleep_disabled() override { return platform::SleepDisabled::no; }
    bool lid_rule_installed() override { return false; }
    base::Result<std::unique_ptr<platform::SleepAssertion>>
    create_assertion(const std::string&) override {
        // An assertion request fails with an error value, while the other calls report that sleep
        // is not disabled and no lid rule is installed.
        return base::fail("unused");
    }
};

// A fresh folder for one benchmark's files, removed by the caller.
inline std::filesystem::path bench_dir(const std::string& tag) {
    return std::filesystem::temp_directory_path() /
           ("kiv-" + tag + "-" + std::to_string(::getpid()));
}

// `services` receives the Core in the setup step.
inline base::Result<std::unique_ptr<platform::headless::HeadlessApp>> start_dispatch_app(
    const std::string& tag,
    std::shared_ptr<shell::Services> services = std::make_shared<shell::Services>()) {
    namespace ui = platform::ui;
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kiv-" + tag + "-" + std::to_string(::getpid()));
    core::CoreConfig c;
    c.data_dir = dir / "data";
    c.log_dir = dir / "logs";
    c.version = "0.5.0";
    c.home_dir = dir;
    c.settings.hub.python = "/home/me/kiv/.venv/bin/python";
    c.settings.hub.kiv_home = "/home/me/kiv";
    c.power = std::make_shared<IdlePower>();
    c.instance_id = "0123456789abcdef";
    auto core = std::make_shared<core::Core>(std::move(c));

    ui::AppBuilder builder;
    builder.identity(ui::AppIdentity{"com.kiv.bench", "kiv", "0.5.0"});
    builder.grants(commands::grant_check());
    builder.invoke_handler(commands::invoke_handler(services));
    builder.setup([core, services](ui::App& app) -> base::Status {
        // The handler above already holds this same Services object, so the Core is stored before
        // the window that takes calls is created.
        services->core = core;
        ui::WindowOptions panel;
        panel.label = "panel";
        auto made = app.create_window(panel);
        if (!made) {
            return std::move(made).take_error();
        }
        return {};
    });
    return platform::headless::HeadlessApp::start(
        std::move(builder), [](ui::App&, ui::RunEvent& event) {
            // An exit request without a code is refused, so the app keeps running; one that
            // carries an exit code goes through.
            if (event.kind() == ui::RunEvent::Kind::exit_requested && !event.exit_code()) {
                event.prevent_exit();
            }
        });
}

} // namespace kiv::bench
