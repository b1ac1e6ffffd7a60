#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

namespace kiv::platform::ui {

// What the parts of the app (windows, menus, dialogs, events) share.

// Numbers the windows, menus, items, trays and dialogs the app makes: one
// count for all of them, so no two of the backend's objects share a number.
class IdSource {
public:
    std::uint64_t next() { return next_.fetch_add(1); }

private:
    std::atomic<std::uint64_t> next_{1};
};

// Window labels and event names: letters, digits and "-", "/", ":", "_"
// ("kiv-app://snapshot").
bool valid_name(std::string_view name);

// Runs an app handler; what it throws is reported and goes no further, so
// one failing handler cannot end the event loop.
void run_handler_safely(const char* what, const std::function<void()>& body);

} // namespace kiv::platform::ui
