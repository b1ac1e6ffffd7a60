// One command's round trip through the dispatcher, in process: a page's
// `snapshot` call goes through the grant check and the dispatcher on the
// main thread, the snapshot is built and written, and the answer reaches
// the page. The headless backend stands in for the web view, so the figure
// is the app's own share of a call, per call.

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <cstdio>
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

void BM_DispatchSnapshotRoundTrip(benchmark::State& state) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("kiv-dispatch-bench-" + std::to_string(::getpid()));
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
    auto& backend = (*run)->backend();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto reply = backend.invoke("panel", "snapshot", nlohmann::json::object());
        if (!reply || !reply->ok) {
            state.SkipWithError("the snapshot call failed");
            break;
        }
        bytes = std::get<std::string>(reply->body).size();
    }
    state.counters["reply_bytes"] = static_cast<double>(bytes);
    run->reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_DispatchSnapshotRoundTrip)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
