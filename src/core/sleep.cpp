#include "core/sleep.h"

#include <mutex>

#include "base/locked.h"
#include "core/core.h"

namespace kiv::core {

namespace {

using platform::SleepDisabled;

// What the lid-closed mode falls back to: the keep-awake mode's sleep
// inhibitor.
constexpr const char* fallback_text = "keeping awake with a systemd-logind sleep inhibitor instead";

std::string missing_rule_problem() {
    return std::string("the lid-closed mode is not available on Linux; ") + fallback_text;
}

std::string disablesleep_failed(const std::string& error) {
    return "pmset disablesleep 1 failed (" + error + "); " + fallback_text;
}

std::string reenable_failed(const std::string& error) {
    return "could not re-enable sleep (" + error + "); run: sudo pmset -a disablesleep 0";
}

std::string assertion_failed(const std::string& error) {
    return "the sleep inhibitor could not be taken: " + error;
}

} // namespace

SleepView sleep_view(const PowerState& power) {
    return SleepView{power.wanted, power.effective, power.lid_available, power.disabled_elsewhere,
                     power.problem};
}

std::optional<std::string> reenable_sleep(platform::SystemPower& system, PowerState& power) {
    base::Status off = system.set_disablesleep(false);
    if (off) {
        power.lid_engaged = false;
        return std::nullopt;
    }
    // The switch may be off anyway (someone else reset it); only when it is
    // still on, or we cannot tell, does the user have to act.
    if (system.read_sleep_disabled() == SleepDisabled::no) {
        power.lid_engaged = false;
        return std::nullopt;
    }
    return reenable_failed(off.error());
}

void release_keep_awake(std::unique_ptr<platform::SleepAssertion>& keep_awake) {
    keep_awake.reset();
}

SleepView apply_sleep_mode(Core& core, SleepMode wanted) {
    platform::SystemPower& system = core.system_power();
    auto power = core.power.lock();

    const SleepMode noted_effective = power->effective;
    const std::optional<std::string> noted_problem = power->problem;

    const bool lid_available = system.lid_rule_installed();
    SleepMode effective = wanted;
    std::optional<std::string> problem;
    bool engaged_now = false;

    if (wanted == SleepMode::keep_awake_lid_closed) {
        if (!lid_available) {
            problem = missing_rule_problem();
            effective = SleepMode::keep_awake_on_ac;
        } else if (base::Status on = system.set_disablesleep(true); on) {
            // Asked on every application in this mode: someone may have
            // switched it back behind the app's back.
            power->lid_engaged = true;
            engaged_now = true;
        } else {
            problem = disablesleep_failed(on.error());
            effective = SleepMode::keep_awake_on_ac;
        }
    }

    if (!engaged_now && power->lid_engaged) {
        if (std::optional<std::string> message = reenable_sleep(system, *power)) {
            problem = std::move(message);
        }
    }

    if (effective == SleepMode::normal) {
        release_keep_awake(power->keep_awake);
    } else if (!power->keep_awake) {
        auto assertion = system.create_assertion(sleep_assertion_name);
        if (assertion) {
            power->keep_awake = std::move(*assertion);
        } else {
            problem = assertion_failed(assertion.error());
            // With the lid-closed switch engaged the machine stays awake
            // without the inhibitor; in the keep-awake mode nothing else
            // keeps it awake.
            if (effective == SleepMode::keep_awake_on_ac) {
                effective = SleepMode::normal;
            }
        }
    }

    power->disabled_elsewhere =
        !power->lid_engaged && system.read_sleep_disabled() == SleepDisabled::yes;
    power->lid_available = lid_available;
    power->wanted = wanted;
    power->effective = effective;
    power->problem = problem;

    SleepView view = sleep_view(*power);

    if (effective != noted_effective || problem != noted_problem) {
        core.log("sleep mode: " + std::string(sleep_mode_title(effective)));
        if (problem) {
            core.log("sleep: " + *problem);
        }
    }

    const bool lid_engaged = power->lid_engaged;
    power.unlock();

    auto runtime = core.runtime.lock();
    runtime->lid_engaged = lid_engaged;
    runtime.unlock();
    write_runtime_state(core);

    return view;
}

std::string sleep_summary(const SleepView& view) {
    if (view.disabled_elsewhere) {
        return "Sleep: disabled outside the app (pmset disablesleep 1)";
    }
    std::string text;
    switch (view.effective) {
    case SleepMode::normal:
        text = "Sleep: as usual";
        break;
    case SleepMode::keep_awake_on_ac:
        text = "Sleep: kept awake";
        break;
    case SleepMode::keep_awake_lid_closed:
        text = "Sleep: kept awake, even with the lid closed";
        break;
    }
    if (view.wanted == view.effective) {
        if (view.problem) {
            text += " (see the app's log)";
        }
    } else if (view.wanted == SleepMode::keep_awake_lid_closed) {
        text += " (lid-closed mode not available on Linux)";
    } else if (view.problem) {
        // Keeping awake was wanted but no inhibitor could be had: the views
        // already say the mode is unavailable; point to the log for the
        // reason, as for any other problem.
        text += " (see the app's log)";
    }
    return text;
}

SleepView change_sleep_mode(Core& core, SleepMode wanted) {
    base::lock_check::assert_none_held("change_sleep_mode");
    std::lock_guard serial(core.sleep_mode_change);

    SleepView view = apply_sleep_mode(core, wanted);

    auto settings = core.settings.lock();
    if (settings->sleep_mode != wanted) {
        // Stored even when the system could not make it effective: the
        // user's choice is what the next start applies.
        settings->sleep_mode = wanted;
        save_settings(core, *settings);
    }
    return view;
}

SleepView reapply_sleep_mode(Core& core) {
    base::lock_check::assert_none_held("reapply_sleep_mode");
    std::lock_guard serial(core.sleep_mode_change);

    auto settings = core.settings.lock();
    const SleepMode mode = settings->sleep_mode;
    settings.unlock();

    return apply_sleep_mode(core, mode);
}

} // namespace kiv::core
