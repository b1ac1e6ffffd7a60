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
#include "dispatch_app.h"
#include "platform/app.h"
#include "platform/headless/headless_app.h"
#include "platform/system_power.h"

namespace {

namespace ui = kiv::platform::ui;
using kiv::platform::headless::HeadlessApp;

void BM_DispatchSnapshotOnMainThread(benchmark::State& state) {
    const std::filesystem::path dir = kiv::bench::bench_dir("dispatch-share-bench");
    auto services = std::make_shared<kiv::shell::Services>();
    auto run = kiv::bench::start_dispatch_app(dir, services);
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
    const ui::InvokeHandler dispatch = kiv::commands::invoke_handler(services);
    std::uint64_t call_id = 0;
    for (auto _ : state) {
        // Timed on the main thread, so the hop there is not counted.
        auto took = app->call_on_main([&]() -> kiv::base::Result<double> {
            const auto start = std::chrono::steady_clock::now();
            ++call_id;
            ui::Invocation call(
                app, *panel, 1, true, "snapshot", nlohmann::json::object(),
                ui::Responder(ui::ReplyRoute{app, panel->id(), 1, call_id, "snapshot"}));
            if (!dispatch(*app, call)) {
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
