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

// The whole environment of the terminal interface run from `home`: the
// user's identity and folders and UTF-8 locale settings copied from `env`
// (only values that are valid UTF-8), KIV_HOME, the terminal's type and
// colours, LANG and the fixed PATH. Nothing else of the app's reaches it.
std::map<std::string, std::string> terminal_env(const fs::path& home, const EnvLookup& env);

// `python` -m kiv_core `sub`, in `home`, with terminal_env.
core::CommandSpec core_command(const fs::path& home, const fs::path& python, std::string_view sub,
                               const EnvLookup& env = process_env());

} // namespace kiv::chat
