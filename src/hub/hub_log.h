#pragma once

#include <string_view>

#include "core/hub_records.h"

namespace kiv::hub {

// One line of the app log through the supervisor's reference to it.
inline void log_hub(const core::Supervisor& s, std::string_view text) {
    if (s.log) {
        s.log->log_text(text);
    }
}

} // namespace kiv::hub
