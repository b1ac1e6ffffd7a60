#pragma once

// The ticker: every 5 seconds it looks at the two things that change behind
// the app's back, the login item's status and the sudoers rule that the
// lid-closed mode needs, and pushes a snapshot only when one changed.

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/result.h"
#include "core/core.h"
#include "platform/login_items.h"

namespace kiv::core {

inline constexpr std::chrono::seconds ticker_interval{5};

// The system's login-item status number as the Core keeps it; numbers
// outside the known ones count as not found.
LoginStatus login_status_from_system(std::int64_t status);

struct Ticker {
    Core& core;
    platform::LoginItems& login_items;
    // Pushes a fresh snapshot to the views and the tray menu; called with
    // none of the Core's locks held.
    std::function<void()> emit_snapshot;
};

// What one pass found.
struct TickerPass {
    bool rule_changed = false;
    bool login_changed = false;
    bool emitted = false;
};

// One pass: reads the login status and the rule file, records them, applies
// the saved sleep mode again when the rule came or went, and emits a
// snapshot when anything changed.
TickerPass ticker_pass(const Ticker& ticker);

// The thread's body: a pass every 5 seconds for the life of the process.
[[noreturn]] void run_ticker(const Ticker& ticker);

// Starts the detached thread "kiv-app-ticker"; the error text says why it
// could not start. The Core and the login items must outlive the process's
// threads (they live until the process ends).
base::Status start_ticker_thread(Ticker ticker);

} // namespace kiv::core
