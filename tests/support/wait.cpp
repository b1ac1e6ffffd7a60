/*
 * Polls every 5 ms against the steady clock. The condition is tested before the deadline, so one
 * that already holds succeeds even with no time left.
 */
#include "support/wait.h"

#include <thread>

namespace kiv::test {

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace kiv::test
