/*
 * Makes writes to a closed pipe or socket fail with EPIPE instead.
 */
#include "platform/posix/process_setup.h"

#include <csignal>

namespace kiv::platform::posix {

void init_process() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
}

} // namespace kiv::platform::posix
