#pragma once

// Installing the assistant with uv: making sure uv exists (downloading and
// running its installer script when it does not), installing the assistant
// as a uv tool, or upgrading that tool. Every child runs through the step
// runner under the app-wide running-step slot.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "wizard/child_spec.h"
#include "wizard/context.h"
#include "wizard/step_runner.h"

namespace kiv::platform::ui {
class Channel;
} // namespace kiv::platform::ui

namespace kiv::wizard {

namespace fs = std::filesystem;

enum class InstallWhat { uv, kiv, upgrade };

// uv's own installer script, fetched over HTTPS only.
inline constexpr std::string_view uv_installer_url = "https://astral.sh/uv/install.sh";

inline constexpr std::string_view uv_missing = "uv is not installed yet: install it first.";

// What an installation takes from outside the wizard's context.
struct InstallOptions {
    fs::path curl = "/usr/bin/curl";
    std::string installer_url = std::string(uv_installer_url);
    // Where the private download folder is made.
    fs::path temp_root;
    // The raw value of KIV_INSTALL_VERSION, when set and valid UTF-8.
    std::optional<std::string> install_version;
};

// The options from the process environment: TMPDIR when it is an absolute
// path (else /tmp) and KIV_INSTALL_VERSION.
InstallOptions install_options_from_process();

// The version pin from KIV_INSTALL_VERSION's value: trimmed, beginning with
// a digit, only ASCII letters, digits, "+", "-" and "."; else none.
std::optional<std::string> install_pin(const std::optional<std::string>& raw);

StepSpec uv_tool_install_spec(const ChildEnvParams& params, const fs::path& uv,
                              const std::optional<std::string>& pin);
StepSpec uv_tool_upgrade_spec(const ChildEnvParams& params, const fs::path& uv);

// The install on a prepared context; `context.uv` is replaced by find_uv.
base::Result<StepOutcome> run_install(WizardContext context, const EnvSource& env, Wizard& wizard,
                                      InstallWhat what, const InstallOptions& options,
                                      const StepLog& log, const EventSink& events);

// The blocking body of wizard_install.
base::Result<StepOutcome> run_install(const AppParts& parts, InstallWhat what,
                                      const platform::ui::Channel& events);

} // namespace kiv::wizard
