#pragma once

// The settings window's view of the app log: its last lines.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "core/logger.h"

namespace kiv::commands {

// The last `count` lines of the file, oldest first, without their line
// ends ("\n" or "\r\n"); a last line without one counts. Reading stops at
// a read error or at the first line that is not valid UTF-8, keeping the
// lines before it. A file that cannot be opened has no lines.
std::vector<std::string> read_tail_lines(const std::filesystem::path& path, std::size_t count);

// The same for the app log (app.log, never its rotated copy), read under
// the log's lock so no line is half written and no rotation is under way.
std::vector<std::string> read_log_tail(core::Logger& logger, std::size_t count);

} // namespace kiv::commands
