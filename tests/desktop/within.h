#pragma once

#include <chrono>
#include <thread>

namespace {

// Asks `f` every tenth of a second until it says yes or the seconds are up.
template <class F>
bool within(int seconds, F f) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (f()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

} // namespace
