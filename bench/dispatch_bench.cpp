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
#include "dispatch_app.h"
#include "platform/app.h"
#include "platform/headless/headless_app.h"
#include "platform/system_power.h"

namespace {

namespace ui = kiv::platform::ui;
using kiv::platform::headless::HeadlessApp;

void BM_DispatchSnapshotRoundTrip(benchmark::State& state) {
    const std::filesystem::path dir = kiv::bench::bench_dir("dispatch-bench");
    auto run = kiv::bench::start_dispatch_app(dir);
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
