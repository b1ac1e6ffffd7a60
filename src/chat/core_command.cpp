/*
 * Builds the command that starts the assistant's interpreter, together with an environment
 * assembled from nothing rather than inherited. core_command fills in the program, arguments and
 * folder and calls terminal_env, which copies a short list of variables through the given lookup
 * and then sets the fixed ones. The lookup and the locale check are passed in as functions, and an
 * empty one counts as finding nothing.
 */
#include "chat/core_command.h"

#include <locale.h>

#include <clocale>
#include <cstdlib>

#include "base/utf8.h"
#include "hub/command_spec.h"

namespace kiv::chat {

EnvLookup process_env() {
    return [](const char* name) -> std::optional<std::string> {
        // The text is copied at once, since a later change to the environment may invalidate the
        // pointer from getenv.
        const char* value = std::getenv(name);
        if (value == nullptr) {
            return std::nullopt;
        }
        return std::string(value);
    };
}

bool locale_installed(const char* name) {
    // newlocale makes a separate locale object, so the process's own locale stays as it was.
    locale_t loc = ::newlocale(LC_ALL_MASK, name, static_cast<locale_t>(nullptr));
    if (loc == static_cast<locale_t>(nullptr)) {
        return false;
    }
    ::freelocale(loc);
    return true;
}

std::string terminal_lang(const LocaleCheck& installed) {
    constexpr const char* preferred = "en_US.UTF-8";
    return installed && installed(preferred) ? preferred : "C.UTF-8";
}

std::map<std::string, std::string> terminal_env(const fs::path& home, const EnvLookup& env,
                                                const LocaleCheck& installed) {
    std::map<std::string, std::string> out;
    auto copy = [&](const char* name, bool locale) {
        std::optional<std::string> value = env ? env(name) : std::nullopt;
        if (!value || !base::is_valid_utf8(*value)) {
            return;
        }
        // LC_ALL and LC_CTYPE take precedence over LANG, so a value that is not a UTF-8 locale is
        // dropped instead of overriding the LANG set below.
        if (locale && !hub::is_utf8_locale(*value)) {
            return;
        }
        out[name] = std::move(*value);
    };
    for (const char* name :
         {"HOME", "USER", "LOGNAME", "TMPDIR", "SHELL", "__CF_USER_TEXT_ENCODING"}) {
        copy(name, false);
    }
    copy("LC_ALL", true);
    copy("LC_CTYPE", true);
    out["PATH"] = std::string(terminal_path);
    out["KIV_HOME"] = hub::path_text(home);
    out["TERM"] = "xterm-256color";
    out["COLORTERM"] = "truecolor";
    out["LANG"] = terminal_lang(installed);
    return out;
}

core::CommandSpec core_command(const fs::path& home, const fs::path& python, std::string_view sub,
                               const EnvLookup& env) {
    core::CommandSpec spec;
    spec.program = python;
    spec.args = {"-m", "kiv_core", std::string(sub)};
    spec.cwd = home;
    spec.env = terminal_env(home, env);
    return spec;
}

} // namespace kiv::chat
