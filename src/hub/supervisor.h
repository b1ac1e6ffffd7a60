#pragma once

// The hub supervisor: starts the hub while the "Run the hub" switch is on,
// watches it, restarts it with back-off after unexpected ends, stops it on
// request and probes its local interface. It never starts a second hub:
// one that holds the hub's lock, or one the launchd agent runs for the same
// data folder, is left alone and reported once.
//
// Every operation here but sync_hub_pid and the hub thread runs with the
// supervisor's lock held by the caller, and takes the current instant from
// the caller so tests can pass made-up ones.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/core.h"
#include "core/hub_records.h"

namespace kiv::hub {

// One tick: reap, enforce the stop time limit, start when due, probe when
// due. Every outcome is recorded in the record and the app log; the error
// is an internal failure (an instant that cannot be represented, ...) that
// stopped the tick where it was.
base::Status supervise_tick(core::Supervisor& s, core::Instant now);

// Notices the end of the supervised process, records and logs it, and
// schedules a restart when it was unexpected and the switch is on. The
// error is an internal failure, as for the tick.
base::Status reap_hub_process(core::Supervisor& s, core::Instant now);

// SIGKILL to the supervised process (unless its end was already collected;
// an adopted hub only while it holds the hub's lock) and, the first time
// for this process, the log line with `reason` or why it could not be
// killed; the record is not changed otherwise.
void kill_hub(core::Supervisor& s, std::string_view reason);

// Installs a launch spec, or the problem why there is none, after checking
// it; forgets the cached resolution so the next tick asks afresh.
void set_hub_spec(core::Supervisor& s, base::Result<core::HubLaunchSpec> spec);

// Asks the supervised process to stop (SIGTERM to its pid; an adopted hub
// only while it holds the hub's lock) unless that was asked already; the
// tick finishes the stop. False when nothing was sent.
bool request_hub_stop(core::Supervisor& s, core::Instant now);

// Takes over the hub an earlier run of the app started when the system
// shows `saved_pid` (above 1) holding the hub's lock and the lock file names
// it. True when adopted.
bool adopt_hub(core::Supervisor& s, std::uint32_t saved_pid, core::Instant now);

// Mirrors the supervised pid into state.json when it changed. Takes the
// supervisor's and the runtime state's locks one after the other.
void sync_hub_pid(core::Core& core);

// Pushes a fresh snapshot to the views; the hub thread calls it after
// every step.
using SnapshotPush = std::function<void()>;

// One step of the hub thread: unless quitting, a tick under the
// supervisor's lock and sync_hub_pid; then the snapshot, in every case.
void hub_thread_step(core::Core& core, const SnapshotPush& push_snapshot);

// The body of "kiv-app-hub": a step every second, for ever.
[[noreturn]] void run_hub_thread(core::Core& core, SnapshotPush push_snapshot);

// Starts "kiv-app-hub"; the error text says why it could not start.
base::Status start_hub_thread(core::Core& core, SnapshotPush push_snapshot);

// "SIGTERM", ..., or "signal <n>".
std::string signal_name(int signal);

// "0.5 s", "9.9 s", "10 s", "60 s".
std::string seconds_text(core::Duration d);

} // namespace kiv::hub
