#pragma once

// The orderly quit. quit_app makes the app disappear at once (panel and
// windows hidden) and hands the slow part to the thread "kiv-app-quit":
// the chat sessions end, the hub the app runs is stopped, sleep is allowed
// again and state.json records that nothing is left engaged; then the event
// loop exits (or the app restarts after an update). Only the first quit
// acts; shutdown may run again at exit and then finds nothing left to do.

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "core/core.h"
#include "core/hub_records.h"
#include "platform/app.h"
#include "shell/services.h"

namespace kiv::shell {

// How the quit waits for the hub. The defaults are the app's; tests pass
// shorter limits or a clock and a sleep of their own.
struct HubStopTimings {
    core::Duration poll = std::chrono::milliseconds(50);
    // From the start of the quit's wait, whatever stop was asked before.
    core::Duration limit = std::chrono::seconds(10);
    // After the SIGKILL, before the last look.
    core::Duration after_kill = std::chrono::milliseconds(100);
    std::function<core::Instant()> now = [] {
        return core::Clock::now();
    };
    // Sleeps the whole duration (a signal does not cut it short).
    std::function<void(core::Duration)> sleep = [](core::Duration d) {
        std::this_thread::sleep_for(d);
    };
};

inline constexpr const char* quit_log_line = "kiv quit; normal sleep restored";

// Starts the quit and returns at once; the process ends later with code 0,
// or starts again with `restart`. Any thread, any number of times: only the
// first call acts.
void quit_app(platform::ui::App& app, const Services& services, bool restart,
              const HubStopTimings& timings = {});

// The quit that opens the app again, as the Updates' restart after an
// installation. It holds `services` weakly: they hold the Updates.
std::function<void(platform::ui::App&)> restart_quit(std::weak_ptr<const Services> services);

// The body of "kiv-app-quit": shutdown, then the loop's exit (or restart).
void run_quit_thread(const std::shared_ptr<platform::ui::App>& app, const Services& services,
                     bool restart, const HubStopTimings& timings = {});

// Stops the chat sessions, the hub, keep-awake, and writes state.json,
// logging "kiv quit; normal sleep restored" last. The hub-and-sleep part
// runs once per process; a second call only empties the (empty) session
// map.
void shutdown(const Services& services, const HubStopTimings& timings = {});

// The hub part of the shutdown, with the supervisor's lock held by the
// caller: SIGTERM (unless a stop was asked already), a look every `poll`,
// SIGKILL at the first look `limit` or more after the start of the wait,
// then one last look after `after_kill`.
void stop_hub_at_quit(core::Supervisor& supervisor, const HubStopTimings& timings);

} // namespace kiv::shell
