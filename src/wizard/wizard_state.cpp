#include "wizard/wizard_state.h"

namespace kiv::wizard {

bool cancel_running_step(Wizard& wizard) {
    std::lock_guard lock(wizard.running_mutex);
    if (!wizard.running) {
        return false;
    }
    (void)wizard.running->exchange(true);
    return true;
}

} // namespace kiv::wizard
