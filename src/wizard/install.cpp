/*
 * Installs uv, or uses uv to install or upgrade kiv, one step at a time. run_install looks for uv,
 * takes the step guard from the Wizard, runs the chosen work, ends the step and then sends the
 * closing event. Installing uv means two children in a row, a curl download and a shell run of the
 * script, inside a private temporary folder; kiv needs a single uv child. Progress goes out
 * through the event sink as JSON, and the guard's cancel flag is passed to every run_step call.
 */
#include "wizard/install.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <system_error>

#include "base/text.h"
#include "base/utf8.h"
#include "hub/command_spec.h"
#include "platform/app.h"
#include "platform/ipc.h"
#include "platform/posix/files.h"

namespace kiv::wizard {

namespace {

// Invalid UTF-8 becomes the replacement character, since dump would otherwise throw on arguments
// or paths with such bytes.
std::string json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Result<std::string> random_name_part() {
    unsigned char bytes[8];
    if (::getentropy(bytes, sizeof bytes) != 0) {
        return base::fail(platform::posix::os_error(errno));
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : bytes) {
        // High half first: 0xA7 gives "a7", so 8 bytes make 16 digits.
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    return hex;
}

// Removes the private download folder when the install ends, however.
struct TempFolder {
    fs::path path;
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

base::Result<StepOutcome> install_uv(const ChildEnvParams& params, const std::atomic<bool>& cancel,
                                     const InstallOptions& options, const StepLog& log,
                                     const EventSink& events) {
    KIV_TRY_LET(random, random_name_part());
    const fs::path folder = options.temp_root / ("kiv-app-uv-" + *random);
    // mkdir fails if the name already exists, even as a link, so the script lands in a folder made
    // here; 0700 shuts out other users.
    if (::mkdir(folder.c_str(), 0700) != 0) {
        return base::fail(hub::path_text(folder) +
                          " could not be created: " + platform::posix::os_error(errno));
    }
    // Declared only after mkdir succeeded, so a failed attempt deletes nothing, and alive until
    // the script has finished, because the shell reads it from this folder.
    TempFolder cleanup{folder};
    const fs::path script = folder / "uv-installer.sh";

    events(
        json_text({{"event", "progress"}, {"phase", "download"}, {"url", options.installer_url}}));
    StepSpec download;
    download.program = options.curl;
    // "-q" first: curl then reads no ~/.curlrc or XDG curl config, which
    // could switch off its certificate checks or send the file elsewhere.
    download.args = {"-q",
                     "--proto",
                     "=https",
                     "--tlsv1.2",
                     "-fsSL",
                     "-o",
                     hub::path_text(script),
                     options.installer_url};
    download.cwd = params.home;
    download.limit = std::chrono::seconds(600);
    download.grace = std::chrono::seconds(3);
    download.env = clean_child_env(params, std::nullopt);
    base::Result<StepOutcome> fetched = run_step(log, download, cancel, events);
    // Without exit code 0 the script may be absent or cut short, so it is not run; the outcome
    // goes to the caller as it is.
    if (!fetched || fetched->code != 0) {
        return fetched;
    }

    events(json_text({{"event", "progress"}, {"phase", "install_uv"}}));
    return run_step(log, shell_spec(params, script), cancel, events);
}

base::Result<StepOutcome> run_tool_step(const StepSpec& spec, const std::atomic<bool>& cancel,
                                        const StepLog& log, const EventSink& events) {
    events(json_text({{"argv", spec.args}, {"event", "progress"}, {"phase", "install"}}));
    return run_step(log, spec, cancel, events);
}

} // namespace

InstallOptions install_options_from_process() {
    InstallOptions options;
    const char* tmp = std::getenv("TMPDIR");
    // Linux has no per-user temporary folder of its own to ask for. A
    // relative TMPDIR names one folder to the app and another to curl,
    // which runs in the home folder and then cannot write the script.
    options.temp_root = tmp != nullptr && *tmp == '/' ? fs::path(tmp) : fs::path("/tmp");
    if (const char* version = std::getenv("KIV_INSTALL_VERSION");
        version != nullptr && base::is_valid_utf8(version)) {
        options.install_version = std::string(version);
    }
    return options;
}

std::optional<std::string> install_pin(const std::optional<std::string>& raw) {
    if (!raw) {
        return std::nullopt;
    }
    // " 1.2.3 " yields "1.2.3"; "v1.2" fails on its first character and "1.*" on the asterisk.
    // What passes can be put after "==" without adding another condition.
    const std::string_view text = base::trim(*raw);
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return std::nullopt;
    }
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!ok) {
            return std::nullopt;
        }
    }
    return std::string(text);
}

StepSpec uv_tool_install_spec(const ChildEnvParams& params, const fs::path& uv,
                              const std::optional<std::string>& pin) {
    if (pin) {
        // Both packages get the same pin: "1.2.3" asks for kiv-core==1.2.3 and kiv-tui==1.2.3.
        return program_spec(params, uv,
                            {"tool", "install", "kiv-core==" + *pin, "--with", "kiv-tui==" + *pin});
    }
    return program_spec(params, uv, {"tool", "install", "kiv-core", "--with", "kiv-tui"});
}

StepSpec uv_tool_upgrade_spec(const ChildEnvParams& params, const fs::path& uv) {
    return program_spec(params, uv, {"tool", "upgrade", "kiv-core"});
}

base::Result<StepOutcome> run_install(WizardContext context, const EnvSource& env, Wizard& wizard,
                                      InstallWhat what, const InstallOptions& options,
                                      const StepLog& log, const EventSink& events) {
    // Searched again rather than taken from the remembered uv, so one installed by a previous step
    // is found. It must be set before child_env_params copies it into params.
    context.uv = find_uv(discovery_env(context, env));
    const ChildEnvParams params = child_env_params(context, env);

    // On failure the function returns here, so end_step runs only for a step that began.
    KIV_TRY_LET(guard, begin_step(wizard));
    // The lambda gathers its early returns into one result, so that end_step below runs for all of
    // them.
    base::Result<StepOutcome> result = [&]() -> base::Result<StepOutcome> {
        if (what == InstallWhat::uv) {
            if (!context.uv) {
                return install_uv(params, guard->cancel(), options, log, events);
            }
            const std::string& native = context.uv->native();
            // json_text would quietly replace the bad bytes and report a different path, hence the
            // error instead.
            if (!base::is_valid_utf8(native)) {
                return base::fail(hub::path_text(*context.uv) + " is not a path kiv can show.");
            }
            events(json_text({{"event", "progress"}, {"phase", "found"}, {"uv", native}}));
            // An existing uv counts as a finished step with code 0, although no child ran.
            StepOutcome found;
            found.code = 0;
            return found;
        }
        if (!context.uv) {
            return base::fail(std::string(uv_missing));
        }
        const StepSpec spec =
            what == InstallWhat::kiv
                ? uv_tool_install_spec(params, *context.uv, install_pin(options.install_version))
                : uv_tool_upgrade_spec(params, *context.uv);
        return run_tool_step(spec, guard->cancel(), log, events);
    }();
    // The step is over before the closing event goes out. An error returns without that event.
    end_step(*guard);
    if (!result) {
        return result;
    }
    return send_ended(events, *result);
}

base::Result<StepOutcome> run_install(const AppParts& parts, InstallWhat what,
                                      const platform::ui::Channel& events) {
    KIV_TRY_LET(context, wizard_context(parts));
    const std::shared_ptr<Wizard>& wizard = parts.wizard;
    if (!wizard) {
        return base::fail("the setup wizard's state is not available");
    }
    ProcessEnv env;
    return run_install(std::move(*context), env, *wizard, what, install_options_from_process(),
                       core_step_log(parts.core), channel_sink(events));
}

} // namespace kiv::wizard
