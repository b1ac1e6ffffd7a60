#pragma once

// Scripted stand-ins for the platform's power controller, login item and
// launchd probe, shared by the Core-only tests and the test app.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/login_items.h"
#include "platform/system_power.h"
#include "platform/system_probe.h"

namespace kiv::test {

using platform::SleepDisabled;

// Answers as scripted and records what it was asked. Counts live
// assertions, so a test sees when one is released.
class FakePower final : public platform::SystemPower {
public:
    struct Counter {
        std::mutex mutex;
        int live = 0;
        int created = 0;
    };

    class Assertion final : public platform::SleepAssertion {
    public:
        explicit Assertion(std::shared_ptr<Counter> c) : counter_(std::move(c)) {
            std::lock_guard lock(counter_->mutex);
            ++counter_->live;
            ++counter_->created;
        }
        ~Assertion() override {
            std::lock_guard lock(counter_->mutex);
            --counter_->live;
        }

    private:
        std::shared_ptr<Counter> counter_;
    };

    // Script (set before or between calls).
    bool rule = false;
    // The result of the "never sleep" switch for on / off; empty means
    // success.
    std::optional<std::string> disablesleep_on_error;
    std::optional<std::string> disablesleep_off_error;
    SleepDisabled pmset = SleepDisabled::no;
    std::optional<std::string> assertion_error;
    // Called at the start of lid_rule_installed (to hold a caller there).
    std::function<void()> on_rule_check;

    base::Status set_disablesleep(bool on) override {
        std::lock_guard lock(mutex_);
        calls_.push_back(on ? "disablesleep 1" : "disablesleep 0");
        const auto& error = on ? disablesleep_on_error : disablesleep_off_error;
        if (error) {
            return base::fail(*error);
        }
        return {};
    }
    SleepDisabled read_sleep_disabled() override {
        std::lock_guard lock(mutex_);
        calls_.push_back("pmset -g");
        return pmset;
    }
    bool lid_rule_installed() override {
        if (on_rule_check) {
            on_rule_check();
        }
        std::lock_guard lock(mutex_);
        return rule;
    }
    base::Result<std::unique_ptr<platform::SleepAssertion>>
    create_assertion(const std::string& name) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("assert " + name);
        if (assertion_error) {
            return base::fail(*assertion_error);
        }
        return std::unique_ptr<platform::SleepAssertion>(std::make_unique<Assertion>(counter));
    }

    std::vector<std::string> take_calls() {
        std::lock_guard lock(mutex_);
        return std::exchange(calls_, {});
    }
    int live() {
        std::lock_guard lock(counter->mutex);
        return counter->live;
    }
    int created() {
        std::lock_guard lock(counter->mutex);
        return counter->created;
    }

    std::shared_ptr<Counter> counter = std::make_shared<Counter>();

private:
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

class FakeLoginItems final : public platform::LoginItems {
public:
    std::int64_t answer = platform::login_item_status::not_registered;
    std::int64_t status() override { return answer; }
    base::Status register_item() override { return {}; }
    base::Status unregister_item() override { return {}; }
    base::Status open_system_settings() override { return {}; }
};

// Nothing runs under launchd on Linux.
class NoLaunchd final : public platform::SystemProbe {
public:
    bool launchd_service_loaded(const std::string&) override { return false; }
};

} // namespace kiv::test
