/*
 * Notices changes made outside the app and passes them on. A thread loops in run_ticker, and each
 * round ticker_pass compares the system's present state with what the Core holds. The Core's login
 * and power locks are taken one after the other, never together, and this code has released both
 * before it logs, reapplies the sleep mode or emits a snapshot.
 */
#include "core/ticker.h"

#include <exception>
#include <string>
#include <thread>

#include "core/sleep.h"
#include "platform/posix/threads.h"

namespace kiv::core {

LoginStatus login_status_from_system(std::int64_t status) {
    namespace s = platform::login_item_status;
    switch (status) {
    case s::not_registered:
        return LoginStatus::not_registered;
    case s::enabled:
        return LoginStatus::enabled;
    case s::requires_approval:
        return LoginStatus::requires_approval;
    default:
        return LoginStatus::not_found;
    }
}

TickerPass ticker_pass(const Ticker& ticker) {
    Core& core = ticker.core;
    TickerPass pass;

    // Asked before the login lock is taken, so that the lock is held only for the swap.
    const LoginStatus status = login_status_from_system(ticker.login_items.status());
    auto login = core.login.lock();
    const LoginStatus old_status = login->status;
    login->status = status;
    login.unlock();
    pass.login_changed = status != old_status;

    auto power = core.power.lock();
    const bool rule_present = core.system_power().lid_rule_installed();
    const bool lid_available = power->lid_available;
    power.unlock();
    pass.rule_changed = rule_present != lid_available;

    if (pass.rule_changed) {
        core.log(rule_present ? "the lid-closed sudoers rule is installed"
                              : "the lid-closed sudoers rule is gone");
        // Reads the saved mode under the same guard as a user's change, so
        // a change made meanwhile is never undone by the mode read here.
        (void)reapply_sleep_mode(core);
    }
    if (pass.rule_changed || pass.login_changed) {
        if (ticker.emit_snapshot) {
            ticker.emit_snapshot();
        }
        pass.emitted = true;
    }
    return pass;
}

void run_ticker(const Ticker& ticker) {
    for (;;) {
        // sleep_for resumes after a signal for the time that is left.
        std::this_thread::sleep_for(ticker_interval);
        // An exception that left the thread's function would end the process; a failed pass is
        // logged instead and the next one follows after the usual wait.
        try {
            ticker_pass(ticker);
        } catch (const std::exception& e) {
            ticker.core.log(std::string("ticker: a pass failed: ") + e.what());
        }
    }
}

// The lambda copies the Ticker because the parameter is gone once this returns; the two references
// in the copy still point to the caller's objects.
base::Status start_ticker_thread(Ticker ticker) {
    return platform::posix::spawn_named_thread("kiv-app-ticker",
                                               [ticker]() { run_ticker(ticker); });
}

} // namespace kiv::core
