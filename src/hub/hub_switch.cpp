/*
 * Carries out the user's changes to how the hub is run: the on/off switch and new launch settings.
 * Each change holds hub_switch_change from saving to acting, so two changes cannot interleave.
 * Inside it the settings lock is taken and released before the supervisor lock, so the two are
 * never held together here. A supervisor tick then applies the new state at once, except when
 * switching off, which asks a process of the app's own to stop.
 */
#include "hub/hub_switch.h"

#include <mutex>
#include <utility>

#include "core/snapshot.h"
#include "hub/supervisor.h"

namespace kiv::hub {

std::string foreign_hub_message(std::uint32_t pid, bool under_launchd) {
    std::string text = "The running hub (pid " + std::to_string(pid) +
                       ") was not started by the app, so the app leaves it alone. To stop it, "
                       "run `uv run kiv hub stop` in the kiv checkout.";
    if (under_launchd) {
        text += " It runs under launchd (com.kiv.hub): `uv run kiv hub uninstall` stops it and "
                "removes the agent, after which the app can run the hub.";
    }
    return text;
}

std::optional<std::string> switch_hub(core::Core& core, bool on) {
    return switch_hub(core, on, core::Clock::now());
}

std::optional<std::string> switch_hub(core::Core& core, bool on, core::Instant now) {
    std::lock_guard serial(core.hub_switch_change);
    if (core.quitting.load()) {
        // The quit stops the hub and has the last word; the saved switch
        // stays for the next start.
        return std::nullopt;
    }
    {
        auto settings = core.settings.lock();
        // Only a real change is written to disk, but the steps below run regardless: switching on
        // again while already on still clears the crash count and the pending restart.
        if (settings->run_hub != on) {
            settings->run_hub = on;
            core::save_settings(core, *settings);
        }
    }
    core.log(on ? "run the hub: on" : "run the hub: off");

    std::optional<std::string> message;
    {
        auto s = core.supervisor.lock();
        if (on) {
            s->switch_on = true;
            s->stopped_outside = false;
            s->restart_at.reset();
            s->problem.reset();
            s->crash_streak = 0;
            // An internal failure of the tick is recorded by the tick itself;
            // the switch has been set either way.
            (void)supervise_tick(*s, now);
        } else {
            s->switch_on = false;
            s->restart_at.reset();
            s->left_to_launchd = false;
            if (s->process) {
                (void)request_hub_stop(*s, now);
            } else {
                // Without a process of its own, the app looks for a hub started elsewhere: first
                // the pid recorded in `foreign_hub`, else the one from the last health answer.
                // With neither there is nothing to report.
                std::optional<std::uint32_t> pid;
                if (s->foreign_hub.seen == core::ForeignHub::Seen::with_pid) {
                    pid = s->foreign_hub.pid;
                } else {
                    pid = core::health_pid(s->health);
                }
                if (pid) {
                    const bool launchd = s->launchd_check && s->launchd_check->loaded;
                    message = foreign_hub_message(*pid, launchd);
                }
            }
        }
    }
    // Runs after the block above has released the supervisor's lock.
    sync_hub_pid(core);
    return message;
}

std::optional<std::string> apply_hub_settings(core::Core& core, core::HubSettings settings,
                                              const EnvLookup& env) {
    // Built first because `settings` is moved into the store below.
    base::Result<core::HubLaunchSpec> spec = build_hub_launch_spec(settings, env);

    std::lock_guard serial(core.hub_switch_change);
    {
        auto stored = core.settings.lock();
        stored->hub = std::move(settings);
        core::save_settings(core, *stored);
    }

    std::optional<std::string> answer;
    // The answer must be worked out before `spec` is moved into the supervisor. A spec that could
    // not be built is reported but installed all the same.
    if (!spec) {
        answer = spec.error();
    } else {
        answer = check_launch_spec(*spec);
    }
    if (core.quitting.load()) {
        // Kept for the next start; the quitting app starts nothing with them.
        return answer;
    }

    {
        auto s = core.supervisor.lock();
        // Read before the tick, which may itself start a hub; that one would already use the new
        // settings.
        const bool had_process = s->process.has_value();
        set_hub_spec(*s, std::move(spec));
        (void)supervise_tick(*s, core::Clock::now());
        core.log(had_process
                     ? "hub settings saved; the running hub keeps its settings until it restarts"
                     : "hub settings saved");
    }
    return answer;
}

} // namespace kiv::hub
