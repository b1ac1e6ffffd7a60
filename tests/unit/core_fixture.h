#pragma once

// A Core without an app, with a scripted power controller, in a temp
// folder: the keep-awake, ticker and snapshot tests.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/runtime_state.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"
#include "support/test_core.h"

namespace kiv::test {

// A Core in a temp folder with a FakePower; the app log's lines are read
// back without their time stamps.
struct CoreFixture {
    explicit CoreFixture(core::Settings settings = {}, core::RuntimeState runtime = {},
                         core::LoginStatus login = core::LoginStatus::not_registered)
        : power(std::make_shared<FakePower>()) {
        TestCoreOptions options;
        options.settings = std::move(settings);
        options.runtime = runtime;
        options.login = login;
        core = std::make_unique<core::Core>(test_core_config(dir.path(), options, power));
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
