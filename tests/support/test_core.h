#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/core.h"
#include "platform/system_power.h"

namespace kiv::test {

// What the Core of a test is made with.
struct TestCoreOptions {
    std::string version = "1.2.3";
    core::Settings settings;
    core::RuntimeState runtime;
    core::LoginStatus login = core::LoginStatus::not_registered;
    // The user's home folder; `<dir>/home` by default.
    std::optional<std::filesystem::path> home;
};

// A Core's configuration with its data, logs and home in `dir`, the test's
// version and instance id, `power` and no launchd.
core::CoreConfig test_core_config(const std::filesystem::path& dir, TestCoreOptions options,
                                  std::shared_ptr<platform::SystemPower> power);

} // namespace kiv::test
