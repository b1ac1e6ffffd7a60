/*
 * Turns the user's hub settings into two commands, run and status, that share one interpreter,
 * working folder and environment. build_hub_launch_spec rejects missing settings, gathers the
 * variables in layers and calls hub_command_spec twice, so the two commands differ only in their
 * last arguments. Building looks at no files; check_launch_spec is the separate step that does,
 * and it takes a spec that is already built.
 */
#include "hub/launch_spec.h"

#include <cstdlib>
#include <sys/stat.h>

#include "base/utf8.h"
#include "hub/command_spec.h"

namespace kiv::hub {

namespace {

constexpr const char* python_not_set =
    "the hub's Python is not set; pick the kiv checkout in kiv's settings window";
constexpr const char* home_not_set =
    "KIV_HOME is not set; pick the kiv checkout in kiv's settings window";

// The app's own variables a hub may see, in the order they are copied.
constexpr const char* allowed_vars[] = {"HOME",   "USER",     "LOGNAME",
                                        "TMPDIR", "SHELL",    "LANG",
                                        "LC_ALL", "LC_CTYPE", "__CF_USER_TEXT_ENCODING"};

} // namespace

// A variable that is set but empty comes back as an empty string, not as nothing. The text is
// copied at once because a later change to the environment may invalidate the pointer from getenv.
std::optional<std::string> process_env(const std::string& name) {
    if (const char* v = std::getenv(name.c_str())) {
        return std::string(v);
    }
    return std::nullopt;
}

core::CommandSpec hub_command_spec(const fs::path& python, const fs::path& kiv_home,
                                   const std::map<std::string, std::string>& env,
                                   const std::vector<std::string>& extra_args) {
    core::CommandSpec spec;
    spec.program = python;
    spec.args = {"-m", "kiv_core", "hub"};
    spec.args.insert(spec.args.end(), extra_args.begin(), extra_args.end());
    spec.cwd = kiv_home;
    spec.env = env;
    return spec;
}

base::Result<core::HubLaunchSpec> build_hub_launch_spec(const core::HubSettings& settings,
                                                        const EnvLookup& env) {
    if (!settings.python || settings.python->empty()) {
        return base::fail(python_not_set);
    }
    if (!settings.kiv_home || settings.kiv_home->empty()) {
        return base::fail(home_not_set);
    }
    // Later writes win: the app's listed variables go in first, then the values set here, and the
    // user's own entries last, so settings.env can replace even PATH or KIV_HOME.
    std::map<std::string, std::string> vars;
    for (const char* name : allowed_vars) {
        // A variable that is unset or not valid UTF-8 is left out of the map.
        if (auto value = env(name); value && base::is_valid_utf8(*value)) {
            vars[name] = *value;
        }
    }
    vars["PATH"] = (settings.path && !settings.path->empty()) ? *settings.path
                                                              : std::string(default_child_path);
    vars["KIV_HOME"] = path_text(*settings.kiv_home);
    vars["KIV_ROLE"] = "hub";
    if (settings.data_dir && !settings.data_dir->empty()) {
        vars["KIV_DATA_DIR"] = path_text(*settings.data_dir);
    }
    if (settings.port) {
        vars["KIV_HUB_PORT"] = std::to_string(*settings.port);
    }
    for (const auto& [name, value] : settings.env) {
        vars[name] = value;
    }
    core::HubLaunchSpec spec;
    spec.run = hub_command_spec(*settings.python, *settings.kiv_home, vars, {"run"});
    spec.status =
        hub_command_spec(*settings.python, *settings.kiv_home, vars, {"status", "--json"});
    return spec;
}

std::optional<std::string> check_launch_spec(const core::HubLaunchSpec& spec) {
    // Looking at the run command is enough, since build_hub_launch_spec gives the status command
    // the same program and folder.
    struct stat st {};
    if (::stat(spec.run.program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return "the hub's Python does not exist: " + path_text(spec.run.program);
    }
    if (::stat(spec.run.cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return "KIV_HOME is not a directory: " + path_text(spec.run.cwd);
    }
    return std::nullopt;
}

} // namespace kiv::hub
