#pragma once

#include <limits>
#include <stdexcept>

#include "core/hub_records.h"

namespace kiv::hub {

// An instant plus a non-negative duration. An instant that cannot be
// represented is an internal failure of the tick: it stops where it is and
// the hub thread reports it.
inline core::Instant checked_add(core::Instant at, core::Duration d) {
    const auto since = at.time_since_epoch().count();
    const auto add = d.count();
    const auto max = std::numeric_limits<core::Duration::rep>::max();
    const auto min = std::numeric_limits<core::Duration::rep>::min();
    if ((add > 0 && since > max - add) || (add < 0 && since < min - add)) {
        throw std::overflow_error("an instant cannot be represented");
    }
    return at + d;
}

// An instant plus a non-negative duration, the end of time when it cannot
// be represented.
inline core::Instant saturating_add(core::Instant at, core::Duration d) {
    const auto since = at.time_since_epoch().count();
    const auto max = std::numeric_limits<core::Duration::rep>::max();
    if (d.count() > 0 && since > max - d.count()) {
        return core::Instant::max();
    }
    return at + d;
}

// `later` minus `earlier`, zero when negative.
inline core::Duration elapsed_since(core::Instant earlier, core::Instant later) {
    if (later <= earlier) {
        return core::Duration::zero();
    }
    return later - earlier;
}

} // namespace kiv::hub
