/*
 * Cancels by raising a shared flag under the slot's lock; the runner polls it later.
 */
#include "wizard/wizard_state.h"

namespace kiv::wizard {

bool cancel_running_step(Wizard& wizard) {
    auto running = wizard.running.lock();
    if (!*running) {
        return false;
    }
    (void)(*running)->exchange(true);
    return true;
}

} // namespace kiv::wizard
