#pragma once

// What every wizard operation starts from: the user's home folder, the names
// of the app's environment variables, a copy of the hub settings and the uv
// the wizard remembered. Built anew per operation and never cached, so a
// settings change reaches the next operation and none that already runs.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/settings.h"

namespace kiv::core {
class Core;
}

namespace kiv::wizard {

namespace fs = std::filesystem;

struct Wizard;

// The parts of the running app the wizard's operations use: the Core (the
// hub settings and the log) and the wizard's own state. Either is null in
// an app built without it.
struct AppParts {
    std::shared_ptr<core::Core> core;
    std::shared_ptr<Wizard> wizard;
};

// Read access to environment variables, so finders and child builders can be
// driven by a made-up environment in tests.
class EnvSource {
public:
    virtual ~EnvSource() = default;
    // The value when set and valid UTF-8, else none.
    virtual std::optional<std::string> var(std::string_view name) const = 0;
};

// The app's own process environment.
class ProcessEnv final : public EnvSource {
public:
    std::optional<std::string> var(std::string_view name) const override;
};

struct WizardContext {
    fs::path home;
    std::vector<std::string> env_names;
    core::HubSettings hub;
    std::optional<fs::path> uv;
};

// The view the finders take; `path` is the search PATH.
struct DiscoveryEnv {
    fs::path home;
    const EnvSource& env;
    std::string path;
};

// The view the child-process builders take.
struct ChildEnvParams {
    fs::path home;
    const EnvSource& env;
    const std::vector<std::string>& env_names;
    std::optional<fs::path> data_dir;
    std::optional<std::string> path;
    std::optional<fs::path> uv;
};

// Builds the context from the process environment, the settings and the
// Wizard record. Fails with "unknown path" when no home folder is known.
base::Result<WizardContext> wizard_context(const AppParts& parts);

// The parts of wizard_context that need no app, for tests and callers that
// already hold the settings: home from HOME or the user database.
base::Result<fs::path> home_folder();
// Names of the process environment's variables that are valid UTF-8, in the
// environment's order.
std::vector<std::string> process_env_names();

// The search PATH: the hub settings' path when set and not empty, else the
// fixed default.
std::string search_path(const WizardContext& context);

DiscoveryEnv discovery_env(const WizardContext& context, const EnvSource& env);
ChildEnvParams child_env_params(const WizardContext& context, const EnvSource& env);

// A folder named by a variable, trimmed and with "~" expanded; none when the
// variable is unset or blank.
std::optional<fs::path> env_path(const DiscoveryEnv& env, std::string_view name);

// "~" and "~/rest" expand to the home folder; everything else is unchanged.
fs::path expand_tilde(const fs::path& home, std::string_view text);

// The folders of the view's PATH, empty pieces skipped, "~" expanded.
std::vector<fs::path> path_dirs(const DiscoveryEnv& env);

// The first executable regular file named uv in the usual install folders,
// the PATH folders and the Homebrew folders.
std::optional<fs::path> find_uv(const DiscoveryEnv& env);

} // namespace kiv::wizard
