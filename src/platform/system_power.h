#pragma once

#include <memory>
#include <string>

#include "base/result.h"

namespace kiv::platform {

// One held "keep the system awake" assertion; destroying it releases it.
class SleepAssertion {
public:
    virtual ~SleepAssertion() = default;
};

enum class SleepDisabled { yes, no, unknown };

// The power controller: holds no state, so another with the same operations
// can stand in for it (tests use a scripted one).
class SystemPower {
public:
    virtual ~SystemPower() = default;

    // Sets the system-wide "never sleep" switch (pmset disablesleep) on or
    // off; the error text says why it could not.
    virtual base::Status set_disablesleep(bool on) = 0;
    virtual SleepDisabled read_sleep_disabled() = 0;
    // Whether the rule that lets the app change that switch without a
    // password is installed.
    virtual bool lid_rule_installed() = 0;
    // Creates a named assertion that keeps the system awake; the error text
    // is the one shown to the user.
    virtual base::Result<std::unique_ptr<SleepAssertion>>
    create_assertion(const std::string& name) = 0;
};

} // namespace kiv::platform
