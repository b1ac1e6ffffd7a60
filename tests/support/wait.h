#pragma once

#include <chrono>
#include <functional>

namespace kiv::test {

// Polls `condition` until it holds or the generous deadline passes; tests
// wait on conditions, never on fixed sleeps.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds deadline = std::chrono::seconds(20));

} // namespace kiv::test
