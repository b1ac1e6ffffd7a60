/*
 * Fills in a Core configuration for tests, with a probe that finds no launchd service and a fixed
 * instance id.
 */
#include "support/test_core.h"

#include "support/fake_platform.h"

namespace kiv::test {

// Only names the folders and creates none. A home given in the options replaces `dir / "home"` and
// may lie outside `dir`.
core::CoreConfig test_core_config(const std::filesystem::path& dir, TestCoreOptions options,
                                  std::shared_ptr<platform::SystemPower> power) {
    core::CoreConfig c;
    c.data_dir = dir / "data";
    c.log_dir = dir / "logs";
    c.version = std::move(options.version);
    c.home_dir = options.home ? std::move(*options.home) : dir / "home";
    c.settings = std::move(options.settings);
    c.runtime = options.runtime;
    c.login_status = options.login;
    c.power = std::move(power);
    c.probe = std::make_shared<NoLaunchd>();
    c.instance_id = "0123456789abcdef";
    return c;
}

} // namespace kiv::test
