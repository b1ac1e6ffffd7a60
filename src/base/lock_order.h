#pragma once

// The one table of the app's lock order. Every `Locked` value takes its rank
// from here. A thread may take a lock only while each lock it holds has a lower
// rank: locks of one rank never nest, and a lock is never taken under one
// of a higher rank. With KIV_LOCK_CHECKS a breach aborts at once, naming
// both locks (locked.h).
//
// A nesting that becomes necessary gets a rank of its own here, above the
// rank it is taken under, with a line saying why it exists.
//
// Plain mutexes stay outside the table and nest only in these known ways:
// the Core's hub_switch_change and sleep_mode_change serialise a whole
// change and are taken before any state lock, never under one; a terminal
// session's own locks and the logger's are taken under the chat sessions
// lock (pty_start) and take no lock of the table themselves.

#include <cstdint>

namespace kiv::base {

enum class LockRank : std::uint8_t {
    // The app's state: the Core's five parts (settings, runtime, power,
    // supervisor, login), the chat home and the chat sessions, the wizard's
    // found install, uv tool and running step, the update check's running
    // flag and offered version, and the panel's placement. Each is held
    // only to copy a value out, swap one in or look up and insert an entry;
    // none is held while another is taken, so they share one rank.
    state = 1,
};

} // namespace kiv::base
