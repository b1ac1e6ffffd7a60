// The installation search's folder walks over a long search path: the bin
// folders with their `kiv` launchers (install_candidates), uv's folders
// (find_uv) and the children's PATH (child_path_value), each folder named
// twice so the repeats are removed as well.
// Nothing is found, so every folder is looked at; the time per folder must
// not grow with the number of folders.

#include <benchmark/benchmark.h>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "hub/command_spec.h"
#include "wizard/context.h"
#include "wizard/search.h"

namespace {

namespace wizard = kiv::wizard;

class NoVariables final : public wizard::EnvSource {
public:
    std::optional<std::string> var(std::string_view) const override { return std::nullopt; }
};

// Nothing here exists.
const std::filesystem::path nowhere = "/nonexistent/kiv-search-bench";

// `count` folders, then the same folders again.
std::string search_path(std::int64_t count) {
    std::string once;
    for (std::int64_t i = 0; i < count; ++i) {
        once += (nowhere / ("bin" + std::to_string(i))).string();
        once += ':';
    }
    return once + once;
}

void BM_InstallCandidates(benchmark::State& state) {
    NoVariables env;
    const wizard::DiscoveryEnv search{nowhere, env, search_path(state.range(0))};
    const kiv::core::HubSettings hub;
    const kiv::core::ChatSettings chat;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            wizard::install_candidates(search, hub, chat, std::nullopt, nowhere / ".kiv"));
    }
}
BENCHMARK(BM_InstallCandidates)
    ->RangeMultiplier(4)
    ->Range(1250, 20000)
    ->Unit(benchmark::kMillisecond);

void BM_FindUv(benchmark::State& state) {
    NoVariables env;
    const wizard::DiscoveryEnv search{nowhere, env, search_path(state.range(0))};
    for (auto _ : state) {
        benchmark::DoNotOptimize(wizard::find_uv(search));
    }
}
BENCHMARK(BM_FindUv)->RangeMultiplier(4)->Range(1250, 20000)->Unit(benchmark::kMillisecond);

// The PATH of every wizard child, built from the same search path.
void BM_ChildPathValue(benchmark::State& state) {
    const std::string path = search_path(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(kiv::hub::child_path_value(nowhere, path, std::nullopt));
    }
}
BENCHMARK(BM_ChildPathValue)->RangeMultiplier(4)->Range(1250, 20000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
