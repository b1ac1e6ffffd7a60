#pragma once

// A scripted power controller and a Core built around it in a temp folder,
// shared by the keep-awake, ticker and snapshot tests.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/runtime_state.h"
#include "platform/login_items.h"
#include "platform/system_power.h"
#include "support/temp_dir.h"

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

// A Core in a temp folder with a FakePower; the app log's lines are read
// back without their time stamps.
struct CoreFixture {
    explicit CoreFixture(core::Settings settings = {}, core::RuntimeState runtime = {},
                         core::LoginStatus login = core::LoginStatus::not_registered)
        : power(std::make_shared<FakePower>()) {
        core::CoreConfig c;
        c.data_dir = dir / "data";
        c.log_dir = dir / "logs";
        c.version = "1.2.3";
        c.home_dir = dir / "home";
        c.settings = std::move(settings);
        c.runtime = runtime;
        c.login_status = login;
        c.power = power;
        c.instance_id = "0123456789abcdef";
        core = std::make_unique<core::Core>(std::move(c));
    }

    // The app log's lines since the last call, without time stamps.
    std::vector<std::string> new_log_lines() {
        std::vector<std::string> lines;
        const std::string text = read_text(core->logger->path());
        std::size_t pos = seen_;
        while (pos < text.size()) {
            std::size_t nl = text.find('\n', pos);
            if (nl == std::string::npos) {
                break;
            }
            const std::string line = text.substr(pos, nl - pos);
            lines.push_back(line.size() > 20 ? line.substr(20) : line); // "YYYY-MM-DD HH:MM:SS "
            pos = nl + 1;
        }
        seen_ = pos;
        return lines;
    }

    std::optional<core::RuntimeState> state_file() {
        const std::string text = read_text(core->state_path);
        if (text.empty()) {
            return std::nullopt;
        }
        auto state = core::parse_runtime_state(text);
        if (!state) {
            return std::nullopt;
        }
        return *state;
    }

    TempDir dir;
    std::shared_ptr<FakePower> power;
    std::unique_ptr<core::Core> core;

private:
    std::size_t seen_ = 0;
};

} // namespace kiv::test
