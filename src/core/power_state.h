#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/settings.h"
#include "platform/system_power.h"

namespace kiv::core {

// The keep-awake state; a part of the Core behind the power lock.
struct PowerState {
    std::unique_ptr<platform::SleepAssertion> keep_awake;
    SleepMode wanted = SleepMode::normal;
    SleepMode effective = SleepMode::normal;
    bool lid_available = false;
    bool disabled_elsewhere = false;
    std::optional<std::string> problem;
    bool lid_engaged = false;
};

// What the views show of the keep-awake state.
struct SleepView {
    SleepMode wanted = SleepMode::normal;
    SleepMode effective = SleepMode::normal;
    bool lid_available = false;
    bool disabled_elsewhere = false;
    std::optional<std::string> problem;

    bool operator==(const SleepView&) const = default;
};

} // namespace kiv::core
