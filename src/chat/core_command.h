#pragma once

// The assistant's command line as the chat windows run it: its interpreter
// with "-m", "kiv_core" and a sub-command, in the checkout folder, with a
// terminal's clean environment.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/hub_records.h"

namespace kiv::chat {

namespace fs = std::filesystem;

// A variable of the app's own environment, or none.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process's own environment.
EnvLookup process_env();

// The fixed PATH of the terminal interface, whatever the hub settings say.
inline constexpr std::string_view terminal_path =
    "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

// Whether the system can load a locale of this name.
using LocaleCheck = std::function<bool(const char* name)>;
// Asks the C library (newlocale), so a name that is only spelled right but
// not installed does not count.
bool locale_installed(const char* name);

// The terminal's LANG: "en_US.UTF-8" where that locale is installed,
// otherwise "C.UTF-8", which every current C library carries; a program
// given a locale that does not exist falls back to ASCII or latin1.
std::string terminal_lang(const LocaleCheck& installed = locale_installed);

// The whole environment of the terminal interface run from `home`: the
// user's identity and folders and UTF-8 locale settings copied from `env`
// (only values that are valid UTF-8), KIV_HOME, the terminal's type and
// colours, LANG (terminal_lang) and the fixed PATH. Nothing else of the
// app's reaches it.
std::map<std::string, std::string> terminal_env(const fs::path& home, const EnvLookup& env,
                                                const LocaleCheck& installed = locale_installed);

// `python` -m kiv_core `sub`, in `home`, with terminal_env.
core::CommandSpec core_command(const fs::path& home, const fs::path& python, std::string_view sub,
                               const EnvLookup& env = process_env());

} // namespace kiv::chat
