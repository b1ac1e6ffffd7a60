// Building and writing the snapshot: the hub thread does both every second
// for the life of the process, and every change the user sees does them
// again. Reports the time per snapshot and the heap allocations it makes.

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <new>

#include "core/core.h"
#include "core/snapshot.h"
#include "core/snapshot_json.h"

namespace {

// Relaxed ordering is enough because this is a plain tally that no other data depends on.
std::atomic<std::uint64_t> allocations{0};

} // namespace

// Counts every allocation of the process; the benchmarks read the count
// around their loops.
void* operator new(std::size_t size) {
    // Array new is counted too, because the default operator new[] calls this function. Direct
    // malloc calls and over-aligned new do not pass through here.
    allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failure, while operator new must give a
    // non-null pointer even for size 0. Hence at least one byte is requested.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both forms of delete must hand it to
// free. Frees are not counted.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using namespace kiv::core;
using namespace std::chrono_literals;

// The power controller is never asked anything while a snapshot is built.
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

// A Core as it looks with a hub up for an hour: every field the snapshot
// shows is filled. Only folder names; nothing is written.
std::unique_ptr<Core> full_core(Instant now) {
    CoreConfig c;
    c.data_dir = "/home/me/.local/share/com.kiv.app";
    c.log_dir = "/home/me/.local/state/com.kiv.app";
    c.version = "0.4.1";
    c.home_dir = "/home/me";
    c.settings.run_hub = true;
    c.settings.hub.python = "/home/me/kiv/.venv/bin/python";
    c.settings.hub.kiv_home = "/home/me/kiv";
    c.settings.hub.data_dir = "/home/me/.kiv";
    c.settings.hub.port = 8765;
    c.settings.hub.path = "/usr/local/bin:/usr/bin:/bin";
    c.settings.hub.env = {
        {"KIV_LOG_LEVEL", "info"}, {"TZ", "Europe/Istanbul"}, {"LANG", "en_US.UTF-8"}};
    c.login_status = LoginStatus::enabled;
    c.power = std::make_shared<IdlePower>();
    c.instance_id = "0123456789abcdef";
    auto core = std::make_unique<Core>(std::move(c));
    {
        // The inner block releases the power lock before the supervisor's is taken, so the two are
        // never held together here.
        auto p = core->power.lock();
        // The wanted and effective modes differ, which is the case that comes with a problem text
        // to show.
        p->wanted = SleepMode::keep_awake_lid_closed;
        p->effective = SleepMode::keep_awake_on_ac;
        p->problem = "the lid-closed mode needs the sudoers rule (apps/kiv/sudoers); keeping "
                     "awake on AC power instead";
    }
    auto s = core->supervisor.lock();
    s->switch_on = true;
    // The optional has to hold a value before its fields are set through the arrow; the same goes
    // for process further down.
    s->spec = HubLaunchSpec{};
    s->spec->run.program = "/home/me/kiv/.venv/bin/python";
    s->spec->run.args = {"-m", "kiv_core", "hub", "run"};
    s->resolved =
        ResolvedHub{"/home/me/.kiv", "/home/me/.kiv/hub", "/home/me/.kiv/hub/hub.lock", 8765};
    s->process = HubProcess{};
    s->process->pid = 4242;
    // Set relative to the caller's now, which the benchmarks also pass to build_snapshot. The two
    // are exactly 3600 seconds apart, however long the setup takes.
    s->process->started_at = now - 3600s;
    s->process->up_logged = true;
    s->restarts = 3;
    s->last_exit = LastExit{"2025-06-01 09:12:44", "killed by SIGKILL", 4100};
    s->launchd_check = LaunchdCheck{now, false};
    // The health and status replies are parsed once here, so the parsing is not part of any
    // measured loop.
    s->health = nlohmann::json::parse(R"({"ok":true,"pid":4242,"uptime_s":3600.5})");
    s->status = nlohmann::json::parse(R"({
        "uptime_s": 3605.25,
        "telegram": {"configured": true, "state": "polling", "bot": "kiv_assistant_bot"},
        "last_crash": {"reason": "killed by SIGKILL", "pid": 4100, "at": "2025-06-01 09:12:44"},
        "guard": {"state": "locked", "enrolled": true, "available": false,
                  "reason": "camera_denied"},
        "routines": [{"name": "morning", "next": "07:00"}, {"name": "backup", "next": "02:30"}]
    })");
    // The supervisor guard is still held at this point and is released as the function returns,
    // before the caller can use the Core.
    return core;
}

void BM_BuildAndSerializeSnapshot(benchmark::State& state) {
    const Instant now = Clock::now();
    auto core = full_core(now);
    std::size_t bytes = 0;
    // Read after full_core, so the allocations of the fixture are left out.
    const std::uint64_t before = allocations.load();
    for (auto _ : state) {
        Snapshot snap = build_snapshot(*core, now);
        // The emitter's first buffer is 128 bytes and grows as needed.
        std::string out;
        // The string is new in each iteration, so its first buffer and every later growth count
        // towards the figure, as they would for a snapshot written from scratch.
        out.reserve(128);
        benchmark::DoNotOptimize(serialize_snapshot(snap, out).ok());
        bytes = out.size();
    }
    // An average over all iterations: 5000 allocations in 100 iterations would give 50 per
    // snapshot. The counter is read before the names below are added to state.counters, since
    // those can allocate as well.
    const double per =
        static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
    state.counters["allocs_per_snapshot"] = per;
    state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildAndSerializeSnapshot);

// Only the building half. Set beside the combined benchmark, it shows how much of the time and of
// the allocations belongs to writing the JSON.
void BM_BuildSnapshot(benchmark::State& state) {
    const Instant now = Clock::now();
    auto core = full_core(now);
    const std::uint64_t before = allocations.load();
    for (auto _ : state) {
        Snapshot snap = build_snapshot(*core, now);
        // The snapshot is otherwise unused; this keeps the compiler from dropping the work. Its
        // destruction at the end of each iteration is part of the time but not of the count.
        benchmark::DoNotOptimize(snap);
    }
    state.counters["allocs_per_snapshot"] =
        static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BuildSnapshot);

void BM_SerializeSnapshot(benchmark::State& state) {
    const Instant now = Clock::now();
    auto core = full_core(now);
    // Built once before the count is read, so the loop measures only the writing, over the same
    // unchanged snapshot each time.
    const Snapshot snap = build_snapshot(*core, now);
    const std::uint64_t before = allocations.load();
    for (auto _ : state) {
        std::string out;
        out.reserve(128);
        benchmark::DoNotOptimize(serialize_snapshot(snap, out).ok());
    }
    state.counters["allocs_per_snapshot"] =
        static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SerializeSnapshot);

} // namespace

BENCHMARK_MAIN();
