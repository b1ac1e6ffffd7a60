/*
 * Builds descriptions of child processes without starting any of them. The builders for the kiv
 * module, other programs and shell scripts differ in arguments, folder and limit, then meet in one
 * helper that fills in the common fields. Each gets its environment from clean_child_env, which
 * starts from an empty map and copies in chosen variables, so nothing else of the app's
 * environment reaches a child.
 */
#include "wizard/child_spec.h"

#include <sys/stat.h>

#include "hub/command_spec.h"

namespace kiv::wizard {

namespace {

constexpr std::uint64_t program_limit_seconds = 1800;
constexpr std::uint64_t shell_limit_seconds = 600;

bool starts_with_and_longer(std::string_view name, std::string_view prefix) {
    return name.size() >= prefix.size() && name.starts_with(prefix);
}

StepSpec base_spec(fs::path program, std::vector<std::string> args, fs::path cwd,
                   std::uint64_t limit_seconds, std::map<std::string, std::string> env) {
    StepSpec spec;
    spec.program = std::move(program);
    spec.args = std::move(args);
    spec.cwd = std::move(cwd);
    spec.limit = std::chrono::seconds(limit_seconds);
    spec.grace = std::chrono::seconds(3);
    spec.env = std::move(env);
    return spec;
}

} // namespace

std::map<std::string, std::string> clean_child_env(const ChildEnvParams& params,
                                                   const std::optional<fs::path>& kiv_home) {
    std::map<std::string, std::string> env;
    for (const char* name :
         {"HOME", "USER", "LOGNAME", "TMPDIR", "SHELL", "__CF_USER_TEXT_ENCODING"}) {
        if (auto value = params.env.var(name)) {
            env[name] = std::move(*value);
        }
    }
    // Names come from the list because the set of UV_ and XDG_ variables is open, while EnvSource
    // can only be asked for one name at a time.
    for (const std::string& name : params.env_names) {
        if (starts_with_and_longer(name, "UV_") || starts_with_and_longer(name, "XDG_")) {
            if (auto value = params.env.var(name)) {
                env[name] = std::move(*value);
            }
        }
    }
    // LC_ALL and LC_CTYPE take precedence over LANG, so a value that is not UTF-8 is dropped here;
    // kept, it would defeat the LANG set below.
    for (const char* name : {"LC_ALL", "LC_CTYPE"}) {
        if (auto value = params.env.var(name); value && hub::is_utf8_locale(*value)) {
            env[name] = std::move(*value);
        }
    }
    env["LANG"] = "en_US.UTF-8";
    env["PATH"] = hub::child_path_value(params.home, params.path, params.uv);
    env["NO_COLOR"] = "1";
    env["PYTHONUNBUFFERED"] = "1";
    // KIV_DATA_DIR goes only with KIV_HOME: with no kiv_home, a configured data folder is left out
    // as well.
    if (kiv_home) {
        env["KIV_HOME"] = hub::path_text(*kiv_home);
        if (params.data_dir && !params.data_dir->empty()) {
            env["KIV_DATA_DIR"] = hub::path_text(*params.data_dir);
        }
    }
    return env;
}

StepSpec core_module_spec(const ChildEnvParams& params, const InstallPaths& install, bool turkish,
                          std::vector<std::string> args, std::optional<std::string> input,
                          std::uint64_t limit_seconds) {
    std::vector<std::string> full{"-m", "kiv_core", "--lang", turkish ? "tr" : "en"};
    for (std::string& arg : args) {
        full.push_back(std::move(arg));
    }
    // A link to a folder counts as the folder; anything else falls back to
    // home so the child still starts.
    struct stat info {};
    const bool is_dir = ::stat(install.home.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    // Only the working folder falls back; KIV_HOME still names install.home even when that is no
    // directory.
    StepSpec spec = base_spec(install.python, std::move(full), is_dir ? install.home : params.home,
                              limit_seconds, clean_child_env(params, install.home));
    spec.input = std::move(input);
    return spec;
}

StepSpec program_spec(const ChildEnvParams& params, const fs::path& program,
                      std::vector<std::string> args) {
    return base_spec(program, std::move(args), params.home, program_limit_seconds,
                     clean_child_env(params, std::nullopt));
}

StepSpec shell_spec(const ChildEnvParams& params, const fs::path& script) {
    return base_spec("/bin/sh", {hub::path_text(script)}, params.home, shell_limit_seconds,
                     clean_child_env(params, std::nullopt));
}

// Input, limit and grace are not carried over; a spec whose input matters loses it here.
core::CommandSpec captured_spec(const StepSpec& spec) {
    return core::CommandSpec{spec.program, spec.args, spec.cwd, spec.env};
}

} // namespace kiv::wizard
