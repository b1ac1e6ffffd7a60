#pragma once

// The setup status: the remembered installation's `setup status --json`,
// run once with a short limit and accepted only when it prints a status
// object. A failure carries a code that tells the page what to offer.

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "hub/captured.h"
#include "wizard/context.h"
#include "wizard/wizard_state.h"

namespace kiv::wizard {

// Why the status could not be had: `code` is "no_kiv", "too_old" or
// "failed"; `message` is for the user.
struct SetupStatusError {
    std::string code;
    std::string message;

    bool operator==(const SetupStatusError&) const = default;
};

// The status object as the assistant printed it, or the error.
using SetupStatus = std::variant<nlohmann::json, SetupStatusError>;

inline constexpr std::chrono::seconds setup_status_limit{60};

// Judges a finished status command by its exit and its output.
SetupStatus judge_setup_status(const hub::CapturedOutput& output);

// The status of `install` (none: not installed) in the language ("en" or
// "tr"), with the context's children's environment.
SetupStatus read_setup_status(const std::optional<FoundInstall>& install,
                              const base::Result<WizardContext>& context, const EnvSource& env,
                              const std::string& lang,
                              std::chrono::nanoseconds limit = setup_status_limit);

// The same for the app's remembered installation.
SetupStatus read_setup_status(const AppParts& parts, const std::string& lang);

// {"code": ..., "message": ...}
nlohmann::json setup_status_error_json(const SetupStatusError& error);

} // namespace kiv::wizard
