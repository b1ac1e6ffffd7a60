/*
 * Keeps one hub process in line with a switch: starts it, notices its end, restarts it with
 * growing delays and polls it over HTTP. About once a second hub_thread_step takes the
 * supervisor's lock and runs supervise_tick, which reaps, kills an overdue hub, starts one if
 * wanted and then probes. The steps share their state through the Supervisor they are given, so
 * its lock must be held around them. A hub is either the app's own child, watched by waiting on
 * it, or adopted from an earlier run, watched through its lock file. The pid is saved and the
 * snapshot pushed after the lock is released.
 */
#include "hub/supervisor.h"

#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "core/command_line.h"
#include "core/snapshot.h"
#include "hub/command_spec.h"
#include "hub/http_client.h"
#include "hub/hub_log.h"
#include "hub/instant.h"
#include "hub/launch_spec.h"
#include "hub/probe.h"
#include "platform/posix/files.h"
#include "platform/posix/local_time.h"
#include "platform/posix/spawn.h"
#include "platform/posix/threads.h"

namespace kiv::hub {

namespace {

using core::Duration;
using core::HubProcess;
using core::Instant;
using core::Supervisor;
namespace posix = platform::posix;

// Makes the probe in the starting tick return early, so a new hub has until the next tick before
// /health is first asked.
constexpr std::chrono::milliseconds first_probe_delay{500};

// Stays at the maximum, since wrapping to 0 would make the back-off start over.
std::uint32_t saturating_increment(std::uint32_t n) {
    return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

std::string pid_text(std::uint32_t pid) {
    return std::to_string(pid);
}

// A pid read from a file names one other process only when it is above 1
// and fits a pid_t: 0 and values that turn negative would signal the app's
// own process group or every process the app may signal, and 1 is init.
bool signalable(std::uint32_t pid) {
    return pid > 1 && pid <= static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()) &&
           static_cast<pid_t>(pid) != ::getpid();
}

// The lock an adopted hub is watched through: the one it was found holding,
// else the current resolution's.
std::optional<fs::path> adopted_lock_of(const Supervisor& s, const HubProcess& p) {
    if (p.adopted_lock) {
        return p.adopted_lock;
    }
    if (s.resolved) {
        return s.resolved->lock;
    }
    return std::nullopt;
}

// An adopted hub is the app's to signal only while the system shows its pid
// holding the hub's lock: the pid may have ended and been reused since.
bool adopted_still_holds_lock(const Supervisor& s, const HubProcess& p) {
    const std::optional<fs::path> lock = adopted_lock_of(s, p);
    return lock && signalable(p.pid) && hub_lock_held_by(*lock, p.pid);
}

// `signal` to an adopted hub, sent only while it holds the hub's lock as
// above: false when it does not and nothing was sent; the error when it
// could not be signalled.
base::Result<bool> signal_adopted(const Supervisor& s, const HubProcess& p, int signal) {
    const std::optional<fs::path> lock = adopted_lock_of(s, p);
    if (!lock || !signalable(p.pid)) {
        return false;
    }
    return signal_hub_lock_holder(*lock, p.pid, signal);
}

// Back-off: the delay before the next start, which is also scheduled.
Duration schedule_restart(Supervisor& s, Instant now, Duration uptime) {
    // A run of at least stable_uptime forgets earlier crashes. With a base of 1 s and a cap of 60
    // s, crashes in a row wait 1, 2, 4, 8, 16 and 32 s, then 60 s, because 64 is over the cap.
    const std::uint32_t n = uptime >= s.stable_uptime ? 0 : s.crash_streak;
    // Limits the shift to 2^20, so a long streak cannot shift past the width of the type.
    const unsigned exponent = n < 20 ? n : 20;
    const auto factor = static_cast<Duration::rep>(1) << exponent;
    const auto max = std::numeric_limits<Duration::rep>::max();
    // Dividing the maximum by the factor shows whether the product would overflow without
    // computing it; such a delay becomes the maximum and is then cut to the cap.
    Duration delay =
        s.backoff_base.count() > max / factor ? Duration(max) : s.backoff_base * factor;
    if (delay > s.backoff_cap) {
        delay = s.backoff_cap;
    }
    // Counted from n, not from the old streak, so the first crash after a stable run stores 1.
    s.crash_streak = saturating_increment(n);
    s.restart_at = checked_add(now, delay);
    return delay;
}

// The launch agent's answer, reused for `launchd_ttl`.
bool launchd_cached(Supervisor& s, Instant now, const fs::path& data_dir) {
    // The entry does not record which data folder it was made for. set_hub_spec drops it together
    // with the resolution, which keeps an answer for the old folder from being used for a new one.
    if (s.launchd_check && now - s.launchd_check->checked_at < s.launchd_ttl) {
        return s.launchd_check->loaded;
    }
    const bool loaded = launchd_agent_serves(s.system_probe.get(), s.home_dir, data_dir);
    s.launchd_check = core::LaunchdCheck{now, loaded};
    return loaded;
}

// Whether the hub's state.json records a clean stop of this pid.
bool stopped_cleanly(const fs::path& hub_dir, std::uint32_t pid) {
    const auto file = posix::read_file(hub_dir / "state.json");
    if (file.outcome != posix::ReadOutcome::ok) {
        return false;
    }
    // With the last argument false a parse error gives a discarded value instead of an exception,
    // so a half-written file simply reads as no clean stop.
    const nlohmann::json state = nlohmann::json::parse(file.bytes, nullptr, false);
    if (state.is_discarded() || !state.is_object()) {
        return false;
    }
    // The pid must match because the file may still describe an earlier hub, whose stopped_at says
    // nothing about this one.
    const auto p = state.find("pid");
    const auto stopped = state.find("stopped_at");
    return p != state.end() && p->is_number_unsigned() && p->get<std::uint64_t>() == pid &&
           stopped != state.end() && !stopped->is_null();
}

// How a watched hub stands: `stopped` ended after the app asked, `clean` ended well without being
// asked, and `crashed` is the rest. The reason is filled for crashed alone; a default value means
// still running.
struct Ending {
    enum class Kind { running, stopped, clean, crashed };
    Kind kind = Kind::running;
    std::string reason;
};

// Collects the child's exit status without blocking. A wait that fails counts as a crash, because
// the hub could no longer be watched through it.
Ending classify_own_child(const HubProcess& p) {
    auto waited = p.child->try_wait();
    if (!waited) {
        return {Ending::Kind::crashed, "wait failed: " + waited.error()};
    }
    if (!*waited) {
        return {};
    }
    // Tested before the exit status, so a hub that dies from the SIGTERM or SIGKILL it was sent
    // counts as stopped, not as a crash that starts the back-off.
    if (p.stop_requested_at) {
        return {Ending::Kind::stopped, {}};
    }
    const int status = **waited;
    if (auto code = posix::exit_code_of(status)) {
        if (*code == 0) {
            return {Ending::Kind::clean, {}};
        }
        return {Ending::Kind::crashed, "exit code " + std::to_string(*code)};
    }
    if (auto sig = posix::term_signal_of(status)) {
        return {Ending::Kind::crashed, "killed by " + signal_name(*sig)};
    }
    return {Ending::Kind::crashed, "exit status unknown"};
}

// An adopted hub is watched through the lock it was found holding, so new
// hub settings (which drop the cached resolution) do not make a running hub
// look ended.
Ending classify_adopted(const Supervisor& s, const HubProcess& p) {
    const std::optional<fs::path> lock = adopted_lock_of(s, p);
    std::optional<fs::path> hub_dir = p.adopted_hub_dir;
    if (!hub_dir && s.resolved) {
        hub_dir = s.resolved->hub_dir;
    }
    const Ending unclean{Ending::Kind::crashed, "exited without a clean stop"};
    // Without a lock path there is no means to see the hub, so it is treated as ended.
    if (!lock) {
        return p.stop_requested_at ? Ending{Ending::Kind::stopped, {}} : unclean;
    }
    const LockHolder holder = read_hub_lock(*lock);
    // The file and the system must both name this pid. A new hub may have taken the same lock, or
    // the pid may now belong to a process that has nothing to do with it.
    if (holder.held && holder.pid == p.pid && adopted_still_holds_lock(s, p)) {
        return {};
    }
    if (p.stop_requested_at) {
        return {Ending::Kind::stopped, {}};
    }
    // An adopted hub is not the app's child and leaves it no exit status, so state.json is what
    // tells a clean stop from a crash.
    if (hub_dir && stopped_cleanly(*hub_dir, p.pid)) {
        return {Ending::Kind::clean, {}};
    }
    return unclean;
}

// Does the bookkeeping for a hub that has ended and leaves a running one alone. It starts nothing
// itself: it sets restart_at, and supervise_tick acts on that.
void reap(Supervisor& s, Instant now) {
    if (!s.process) {
        return;
    }
    const Ending ending = s.process->kind == HubProcess::Kind::own_child
                              ? classify_own_child(*s.process)
                              : classify_adopted(s, *s.process);
    if (ending.kind == Ending::Kind::running) {
        return;
    }
    // Taken before the reset below destroys the record; the log lines and the back-off still need
    // them.
    const std::uint32_t pid = s.process->pid;
    const Duration uptime = elapsed_since(s.process->started_at, now);
    s.process.reset();
    // These answers came from the hub that ended and would otherwise show it as healthy until the
    // next probe.
    s.health.reset();
    s.status.reset();
    switch (ending.kind) {
    case Ending::Kind::running:
        break;
    case Ending::Kind::stopped:
        s.crash_streak = 0;
        log_hub(s, "hub: pid " + pid_text(pid) + " stopped");
        break;
    case Ending::Kind::clean:
        s.crash_streak = 0;
        // With the switch left on, the same tick would start again the hub that someone has just
        // stopped from outside.
        s.switch_on = false;
        s.stopped_outside = true;
        log_hub(s, "hub: pid " + pid_text(pid) +
                       " exited cleanly without the app asking (kiv hub stop?); leaving it "
                       "stopped and the switch off");
        break;
    case Ending::Kind::crashed:
        // Counted and recorded even with the switch off; only the restart depends on the switch.
        s.restarts = saturating_increment(s.restarts);
        s.last_exit = core::LastExit{posix::local_timestamp_now(), ending.reason, pid};
        if (s.switch_on) {
            const Duration delay = schedule_restart(s, now, uptime);
            log_hub(s, "hub: pid " + pid_text(pid) + " exited unexpectedly (" + ending.reason +
                           ") after " + seconds_text(uptime) + "; restarting in " +
                           seconds_text(delay));
        } else {
            log_hub(s, "hub: pid " + pid_text(pid) + " exited unexpectedly (" + ending.reason +
                           ") with the switch off");
        }
        break;
    }
}

// Another hub holds the lock: say so once per change and start nothing.
void note_foreign_hub(Supervisor& s, Instant now, const core::ResolvedHub& r,
                      const LockHolder& lock) {
    bool say = false;
    // The message repeats when the known pid changes or can no longer be read, and when a pid
    // appears where there was none. The same pid tick after tick stays silent.
    switch (s.foreign_hub.seen) {
    case core::ForeignHub::Seen::not_seen:
        say = true;
        break;
    case core::ForeignHub::Seen::with_pid:
        say = lock.pid != s.foreign_hub.pid;
        break;
    case core::ForeignHub::Seen::without_pid:
        say = lock.pid.has_value();
        break;
    }
    if (say) {
        const bool by_launchd = launchd_cached(s, now, r.data_dir);
        log_hub(s, "hub: a hub the app did not start is running (pid " +
                       (lock.pid ? pid_text(*lock.pid) : std::string("?")) +
                       (by_launchd ? ", run by launchd" : "") + "); not starting a second one");
    }
    s.foreign_hub = lock.pid ? core::ForeignHub{core::ForeignHub::Seen::with_pid, *lock.pid}
                             : core::ForeignHub{core::ForeignHub::Seen::without_pid, 0};
    // Lets start() explain the hand-over to launchd anew once this hub is gone.
    s.left_to_launchd = false;
}

// Passes a row of gates before it spawns: a valid spec, a resolved configuration, a free lock, and
// no launchd agent for the same data folder. Each gate that stops it leaves s.process empty, so
// later ticks try again.
void start(Supervisor& s, Instant now) {
    // A failed resolution leaves this empty, so start() runs again on the next tick; resolve_hub's
    // own retry time is what spaces out the status commands.
    s.restart_at.reset();
    if (!s.spec) {
        return;
    }
    const auto resolved = resolve_hub(s, now);
    if (!resolved) {
        return;
    }
    // Read afresh on each attempt, since a hub may have been started elsewhere after the
    // resolution was cached.
    const LockHolder lock = read_hub_lock(resolved->lock);
    if (lock.held) {
        note_foreign_hub(s, now, *resolved, lock);
        return;
    }
    if (s.foreign_hub.seen != core::ForeignHub::Seen::not_seen) {
        log_hub(s, "hub: the hub started elsewhere has stopped");
        s.foreign_hub = {};
    }
    if (launchd_cached(s, now, resolved->data_dir)) {
        if (!s.left_to_launchd) {
            log_hub(s, "hub: the launchd agent com.kiv.hub is loaded for this data dir; the app "
                       "leaves the hub to launchd (`uv run kiv hub uninstall` hands it to the "
                       "app)");
        }
        s.left_to_launchd = true;
        return;
    }
    s.left_to_launchd = false;

    posix::SpawnOptions options = command_from_spec(s.spec->run);
    const fs::path logs = resolved->hub_dir / "logs";
    auto out = posix::open_for_append(logs / "app.out.log");
    auto err = posix::open_for_append(logs / "app.err.log");
    // Both streams go to the logs or neither does. `out` and `err` own the descriptors and have to
    // stay open until spawn has returned.
    if (out && err) {
        options.out = posix::Stdio::from_fd(out->get());
        options.err = posix::Stdio::from_fd(err->get());
    } else {
        options.out = posix::Stdio::null_device();
        options.err = posix::Stdio::null_device();
    }
    // In its own group the hub does not receive signals meant for the app's group, such as Ctrl-C
    // in a terminal.
    options.new_process_group = true;
    auto child = posix::spawn(options);
    if (!child) {
        const std::string text = "could not start the hub: " + child.error();
        s.restarts = saturating_increment(s.restarts);
        s.last_exit = core::LastExit{posix::local_timestamp_now(), text, 0};
        // An uptime of zero makes a failed spawn count like an immediate crash, so repeated
        // failures wait longer each time. The recorded pid is 0 because no process came to be.
        const Duration delay = schedule_restart(s, now, Duration::zero());
        log_hub(s, "hub: " + text + "; trying again in " + seconds_text(delay));
        s.problem = text;
        return;
    }
    HubProcess p;
    p.kind = HubProcess::Kind::own_child;
    p.pid = static_cast<std::uint32_t>((*child)->pid());
    p.child = std::shared_ptr<posix::Child>(std::move(*child));
    p.started_at = now;
    // From here on the child belongs to the supervisor, and reap() has to collect it.
    s.process = std::move(p);
    s.problem.reset();
    s.next_probe_at = checked_add(now, first_probe_delay);
    log_hub(s, "hub: started pid " + pid_text(s.process->pid) + ": " +
                   core::command_line_text(s.spec->run));
}

void probe(Supervisor& s, Instant now) {
    if (s.next_probe_at && *s.next_probe_at > now) {
        return;
    }
    // Set before the requests, so a probe that fails also waits for the full interval.
    s.next_probe_at = checked_add(now, s.probe_interval);
    const auto resolved = resolve_hub(s, now);
    if (!resolved) {
        // Without a resolution there is no port to ask, and the old answers would pass for current
        // ones.
        s.health.reset();
        s.status.reset();
        s.elsewhere.reset();
        return;
    }
    s.health = get_hub_json(resolved->control_port, "/health");
    // /status is asked only after /health has answered, so a hub that is down costs one request,
    // not two.
    s.status = s.health ? get_hub_json(resolved->control_port, "/status") : std::nullopt;
    const auto pid = core::health_pid(s.health);
    if (s.process) {
        // Another hub may be answering on this port, so the pid in the answer must be the watched
        // one before the hub is reported as up.
        if (!s.process->up_logged && pid == s.process->pid) {
            s.process->up_logged = true;
            log_hub(s, "hub: pid " + pid_text(s.process->pid) + " is up (/health answered after " +
                           seconds_text(elapsed_since(s.process->started_at, now)) + ")");
        }
        s.elsewhere.reset();
    } else if (pid) {
        (void)launchd_cached(s, now, resolved->data_dir);
        // Whether the lock file names the answering pid is settled when that pid first shows up
        // and kept while it goes on answering.
        if (!s.elsewhere || s.elsewhere->pid != *pid) {
            const LockHolder lock = read_hub_lock(resolved->lock);
            s.elsewhere = core::Elsewhere{*pid, lock.held && lock.pid == *pid};
        }
    } else {
        s.elsewhere.reset();
    }
}

// Turns exceptions into a status, because one that left the thread's function would end the whole
// program. Changes the step made before it threw are kept.
template <class F>
base::Status guarded(F&& step) {
    try {
        step();
        return {};
    } catch (const std::exception& e) {
        return base::fail(e.what());
    } catch (...) {
        return base::fail("an unknown failure");
    }
}

} // namespace

std::string signal_name(int signal) {
    // By this system's own numbers: they differ between systems (SIGBUS is
    // 10 on some and 7 here, where 10 is SIGUSR1).
    static constexpr std::pair<int, const char*> names[] = {
        {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"},
        {SIGABRT, "SIGABRT"}, {SIGKILL, "SIGKILL"}, {SIGBUS, "SIGBUS"},
        {SIGSEGV, "SIGSEGV"}, {SIGPIPE, "SIGPIPE"}, {SIGTERM, "SIGTERM"},
    };
    for (const auto& [number, name] : names) {
        if (number == signal) {
            return name;
        }
    }
    return "signal " + std::to_string(signal);
}

std::string seconds_text(Duration d) {
    const double secs = std::chrono::duration<double>(d).count();
    char buf[64];
    // Short times keep one decimal and longer ones are rounded: 2.34 gives "2.3 s" and 75.6 gives
    // "76 s". Since 9.96 is still below 10, it prints as "10.0 s".
    if (secs < 10.0) {
        std::snprintf(buf, sizeof buf, "%.1f s", secs);
    } else {
        std::snprintf(buf, sizeof buf, "%lld s", static_cast<long long>(std::llround(secs)));
    }
    return buf;
}

base::Status reap_hub_process(Supervisor& s, Instant now) {
    return guarded([&] { reap(s, now); });
}

// Sends SIGKILL but leaves s.process in place; a later reap sees the end and does the bookkeeping.
void kill_hub(Supervisor& s, std::string_view reason) {
    if (!s.process) {
        return;
    }
    HubProcess& p = *s.process;
    std::optional<std::string> failure;
    if (p.kind == HubProcess::Kind::own_child) {
        // Once the exit status has been collected the system may give the pid to another process,
        // so nothing is sent.
        if (p.child && !p.child->collected_status()) {
            if (base::Status killed = p.child->kill(SIGKILL); !killed) {
                failure = killed.error();
            }
        }
    } else if (const base::Result<bool> sent = signal_adopted(s, p, SIGKILL); !sent) {
        failure = sent.error();
    } else if (!*sent) {
        failure = "it does not hold the hub's lock";
    }
    // The tick asks again every second until the end is seen: one line
    // says how the first attempt went.
    if (p.kill_logged) {
        return;
    }
    p.kill_logged = true;
    if (failure) {
        log_hub(s, "hub: could not kill pid " + pid_text(p.pid) + " (SIGKILL): " + *failure);
    } else {
        log_hub(s, "hub: killed pid " + pid_text(p.pid) + " (SIGKILL): " + std::string(reason));
    }
}

base::Status supervise_tick(Supervisor& s, Instant now) {
    return guarded([&] {
        // Reaping comes first, so a hub that has already exited is not killed, and one that ended
        // as asked can be replaced in the same tick.
        reap(s, now);
        if (s.process && s.process->stop_requested_at &&
            elapsed_since(*s.process->stop_requested_at, now) >= s.stop_timeout) {
            kill_hub(s, "it did not stop within the timeout");
        }
        // After a crash restart_at holds the start back until the delay has passed. When it is
        // empty, as after a requested stop, the start is tried at once.
        if (s.switch_on && !s.process && (!s.restart_at || *s.restart_at <= now)) {
            start(s, now);
        }
        probe(s, now);
    });
}

// Stores either a usable spec or the reason there is none, not both. A hub that is already running
// goes on with its old command.
void set_hub_spec(Supervisor& s, base::Result<core::HubLaunchSpec> spec) {
    std::optional<std::string> problem;
    if (spec) {
        problem = check_launch_spec(*spec);
    } else {
        problem = spec.error();
    }
    if (problem) {
        s.spec.reset();
        s.spec_problem = std::move(problem);
    } else {
        s.spec = std::move(*spec);
        s.spec_problem.reset();
    }
    // All of this was derived from the old spec. Dropping it makes the next tick resolve again
    // without a retry wait, and clearing next_probe_at makes it probe straight away.
    s.resolved.reset();
    s.resolve_problem.reset();
    s.resolve_retry_at.reset();
    s.launchd_check.reset();
    s.next_probe_at.reset();
}

// Gives false when nothing runs or a stop is already under way. It does not touch the switch: if
// that is still on, the tick that sees the hub end tries to start a new one.
bool request_hub_stop(Supervisor& s, Instant now) {
    if (!s.process || s.process->stop_requested_at) {
        return false;
    }
    HubProcess& p = *s.process;
    // Recorded even when the signal cannot be sent, because the time limit for the kill counts
    // from here and reap() uses it to tell a requested end from a crash.
    p.stop_requested_at = now;
    if (p.kind == HubProcess::Kind::own_child) {
        if (p.child) {
            (void)p.child->kill(SIGTERM);
        }
    } else if (const base::Result<bool> sent = signal_adopted(s, p, SIGTERM); !sent || !*sent) {
        // Gone already, or its pid is someone else's now: nothing is sent,
        // and the next reap sees it stopped. One that could not be signalled
        // safely gets the kill after the time limit, which says why.
        return false;
    }
    log_hub(s, "hub: stopping pid " + pid_text(p.pid) + " (SIGTERM)");
    return true;
}

// Takes over a hub left running by an earlier run of the app, if it can be shown to be that hub;
// on any doubt it changes no process record and returns false.
bool adopt_hub(Supervisor& s, std::uint32_t saved_pid, Instant now) {
    if (s.process) {
        return false;
    }
    std::optional<core::ResolvedHub> resolved;
    if (!guarded([&] { resolved = resolve_hub(s, now); }) || !resolved) {
        return false;
    }
    const LockHolder lock = read_hub_lock(resolved->lock);
    // The lock must be held, the file must name the saved pid, and the system must show that pid
    // as the holder. A file without a readable pid fails the second test.
    if (!lock.held || lock.pid != saved_pid || !signalable(saved_pid) ||
        !hub_lock_held_by(resolved->lock, saved_pid)) {
        return false;
    }
    HubProcess p;
    p.kind = HubProcess::Kind::adopted;
    p.pid = saved_pid;
    // The real start time is not known here, so uptimes in later log lines count from the
    // takeover. up_logged is set to keep probe() from reporting a start-up time that would be just
    // as wrong.
    p.started_at = now;
    p.up_logged = true;
    // Stored with the process, so the hub can still be watched after set_hub_spec has cleared
    // s.resolved.
    p.adopted_lock = resolved->lock;
    p.adopted_hub_dir = resolved->hub_dir;
    s.process = std::move(p);
    log_hub(s, "hub: took over the hub an earlier run of the app started (pid " +
                   pid_text(saved_pid) + ")");
    return true;
}

// Takes the two locks one after the other, not nested, and writes the file after both are
// released, so the write holds up neither. An unchanged pid causes no write.
void sync_hub_pid(core::Core& core) {
    std::optional<std::uint32_t> pid;
    {
        auto s = core.supervisor.lock();
        if (s->process) {
            pid = s->process->pid;
        }
    }
    {
        auto runtime = core.runtime.lock();
        if (runtime->hub_pid == pid) {
            return;
        }
        runtime->hub_pid = pid;
    }
    core::write_runtime_state(core);
}

void hub_thread_step(core::Core& core, const SnapshotPush& push_snapshot) {
    constexpr const char* panicked = "hub: a supervisor step panicked; continuing";
    if (!core.quitting.load()) {
        bool ticked_now = false;
        base::Status ticked = guarded([&] {
            auto s = core.supervisor.lock();
            // The quit may have begun while this thread waited for the lock.
            if (core.quitting.load()) {
                return;
            }
            // Tells a finished tick from one skipped because of the quit; both leave `ticked`
            // successful, but the skipped one must not go on to write the pid.
            ticked_now = true;
            if (base::Status st = supervise_tick(*s, core::Clock::now()); !st) {
                // The step passed to guarded() cannot return a status, so the failure is thrown
                // again to reach `ticked`.
                throw std::runtime_error(st.error());
            }
        });
        if (!ticked) {
            core.log(panicked);
        } else if (ticked_now && !guarded([&] { sync_hub_pid(core); })) {
            core.log(panicked);
        }
    }
    // Also done after a failed tick and during a quit. A failing push is ignored, so it cannot end
    // the thread.
    if (push_snapshot) {
        (void)guarded([&] { push_snapshot(); });
    }
}

// The loop has no way out, so `core` must live as long as the thread that runs it.
void run_hub_thread(core::Core& core, SnapshotPush push_snapshot) {
    while (true) {
        // sleep_for resumes after a signal for the rest of the time.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        hub_thread_step(core, push_snapshot);
    }
}

base::Status start_hub_thread(core::Core& core, SnapshotPush push_snapshot) {
    // `core` is captured by reference and the callback is moved in, so the thread has its own
    // callback but shares the caller's core.
    return posix::spawn_named_thread("kiv-app-hub",
                                     [&core, push = std::move(push_snapshot)]() mutable {
                                         run_hub_thread(core, std::move(push));
                                     });
}

} // namespace kiv::hub
