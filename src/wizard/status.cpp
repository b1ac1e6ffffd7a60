/*
 * Asks the installed assistant for its setup status and turns every outcome into either the status
 * object or an error with a code and a message. The AppParts form gathers the installation and
 * context, the longer form runs the child, and judge_setup_status reads what it printed without
 * starting anything.
 */
#include "wizard/status.h"

#include "base/text.h"
#include "base/utf8.h"
#include "platform/app.h"
#include "wizard/child_spec.h"
#include "wizard/step_runner.h"

namespace kiv::wizard {

namespace {

constexpr std::string_view not_installed = "kiv is not installed yet.";
constexpr std::string_view not_a_status =
    "`kiv setup status --json` printed something that is not its status object.";

SetupStatusError failed(std::string message) {
    return {"failed", std::move(message)};
}

} // namespace

SetupStatus judge_setup_status(const hub::CapturedOutput& output) {
    if (!output.success()) {
        const std::string err = base::utf8_lossy(output.err);
        // A command line that does not know "setup" gets a code of its own, so callers can tell it
        // from other failures.
        if (err.find("No such command 'setup'") != std::string::npos) {
            return SetupStatusError{"too_old", "This kiv-core has no `kiv setup` yet."};
        }
        // Just the last non-blank line of the error output is quoted; blank output gives "no
        // output".
        return failed("`kiv setup status --json` failed: " +
                      base::last_nonblank_line(err).value_or("no output"));
    }
    // One JSON value with white space around it and nothing else; the
    // parser would quietly skip a byte-order mark, which is something else.
    if (output.out.starts_with("\xEF\xBB\xBF")) {
        return failed(std::string(not_a_status));
    }
    nlohmann::json status = parse_child_json(output.out);
    // The order matters: members are looked up only once the value is known to be an object, and
    // "features" is indexed only once it is present, since indexing a missing key would insert a
    // null.
    if (status.is_discarded() || !status.is_object() || !status.contains("protocol") ||
        !status.contains("features") || !status["features"].is_array()) {
        return failed(std::string(not_a_status));
    }
    return status;
}

SetupStatus read_setup_status(const std::optional<FoundInstall>& install,
                              const base::Result<WizardContext>& context, const EnvSource& env,
                              const std::string& lang, std::chrono::nanoseconds limit) {
    // Tested before the context, so a missing installation is reported as no_kiv even when the
    // context failed too.
    if (!install) {
        return SetupStatusError{"no_kiv", std::string(not_installed)};
    }
    if (!context) {
        return failed(context.error());
    }
    const StepSpec spec = core_module_spec(
        child_env_params(*context, env), InstallPaths{install->python, install->home}, lang == "tr",
        {"setup", "status", "--json"}, std::nullopt,
        static_cast<std::uint64_t>(setup_status_limit.count()));
    base::Result<hub::CapturedOutput> run = hub::run_captured(captured_spec(spec), limit);
    if (!run) {
        return failed(run.error());
    }
    return judge_setup_status(*run);
}

SetupStatus read_setup_status(const AppParts& parts, const std::string& lang) {
    std::optional<FoundInstall> install;
    if (parts.wizard) {
        install = current_install(*parts.wizard);
    }
    // Also covers a null wizard, and returns before a context is built.
    if (!install) {
        return SetupStatusError{"no_kiv", std::string(not_installed)};
    }
    const ProcessEnv env;
    return read_setup_status(install, wizard_context(parts), env, lang);
}

nlohmann::json setup_status_error_json(const SetupStatusError& error) {
    return nlohmann::json{{"code", error.code}, {"message", error.message}};
}

} // namespace kiv::wizard
