#pragma once

// The process helpers the hub shares with the chat windows and the setup
// wizard: turning a CommandSpec into a child to start, its one-line text
// for logs and views, and the pieces of a child's environment.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/hub_records.h"
#include "platform/posix/spawn.h"

namespace kiv::hub {

namespace fs = std::filesystem;

// The fixed PATH of children when the settings give none.
inline constexpr std::string_view default_child_path =
    "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

// Program, arguments, working folder and exactly `env` as the whole
// environment, standard input from the null device. Standard output and
// error go to the null device until the caller sets them.
platform::posix::SpawnOptions command_from_spec(const core::CommandSpec& spec);

// Whether a locale value names UTF-8 ("utf-8" or "utf8" in any case).
bool is_utf8_locale(std::string_view value);

// The PATH for a child: the program's folder, ~/.local/bin, then the given
// PATH (or the fixed one), without empty or repeated entries.
std::string child_path_value(const fs::path& home, const std::optional<std::string>& path,
                             const std::optional<fs::path>& program);

// A path as text, invalid UTF-8 replaced.
std::string path_text(const fs::path& path);

} // namespace kiv::hub
