// The app's own share of a `snapshot` call: the dispatcher, the command's
// body (build and write the snapshot) and the queued answer, run on the main
// thread, where the desktop backend receives a page's call. Unlike
// kiv_dispatch_bench it leaves out the test host's two hand-offs between
// its driver thread and its event loop, which no desktop call makes.

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "commands/dispatcher.h"
#include "core/core.h"
#include "platform/app.h"
#include "platform/headless/headless_app.h"
#include "platform/system_power.h"

namespace {

namespace ui = kiv::platform::ui;
using kiv::platform::headless::HeadlessApp;

class IdlePower final : public kiv::platform::SystemPower {
public:
    kiv::base::Status set_disablesleep(bool) override { return {}; }
    kiv::platform::SleepDisabled read_sleep_disabled() override {
        return kiv::platform::SleepDisabled::no;
    }
    bool lid_rule_installed() override { return false; }
    kiv::base::Result<std::unique_ptr<kiv::platform::SleepAssertion>>
    create_assertion(const std::string&) override {
        return kiv::base::fail("unused");
    }
};

void BM_DispatchSnapshotOnMainThread(benchmark::State& state) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("kiv-dispatch-share-bench-" + std::to_string(::getpid()));
    kiv::core::CoreConfig c;
    c.data_dir = dir / "data";
    c.log_dir = dir / "logs";
    c.version = "0.5.0";
    c.home_dir = dir;
    c.settings.hub.python = "/home/me/kiv/.venv/bin/python";
    c.settings.hub.kiv_home = "/home/me/kiv";
    c.power = std::make_shared<IdlePower>();
    c.instance_id = "0123456789abcdef";
    auto core = std::make_shared<kiv::core::Core>(std::move(c));

    ui::AppBuilder builder;
    builder.identity(ui::AppIdentity{"com.kiv.bench", "kiv", "0.5.0"});
    builder.grants(kiv::commands::grant_check());
    builder.invoke_handler(kiv::commands::invoke_handler);
    builder.setup([core](ui::App& app) -> kiv::base::Status {
        app.manage(core);
        ui::WindowOptions panel;
        panel.label = "panel";
        auto made = app.create_window(panel);
        if (!made) {
            return std::move(made).take_error();
        }
        return {};
    });
    auto run = HeadlessApp::start(std::move(builder), [](ui::App&, ui::RunEvent& event) {
        if (event.kind() == ui::RunEvent::Kind::exit_requested && !event.exit_code()) {
            event.prevent_exit();
        }
    });
    if (!run) {
        state.SkipWithError(run.error().c_str());
        return;
    }
    std::shared_ptr<ui::App> app = (*run)->handle();
    const std::optional<ui::Window> panel = app->get_window("panel");
    if (!panel) {
        state.SkipWithError("no panel window");
        return;
    }
    std::uint64_t call_id = 0;
    for (auto _ : state) {
        // Timed on the main thread, so the hop there is not counted.
        auto took = app->call_on_main([&]() -> kiv::base::Result<double> {
            const auto start = std::chrono::steady_clock::now();
            ++call_id;
            ui::Invocation call(
                app, *panel, 1, true, "snapshot", nlohmann::json::object(),
                ui::Responder(ui::ReplyRoute{app, panel->id(), 1, call_id, "snapshot"}));
            if (!kiv::commands::invoke_handler(*app, call)) {
                return kiv::base::fail("the snapshot call was not taken");
            }
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        });
        if (!took) {
            state.SkipWithError(took.error().c_str());
            break;
        }
        state.SetIterationTime(*took);
    }
    run->reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_DispatchSnapshotOnMainThread)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
