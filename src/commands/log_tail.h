#pragma once

// The settings window's view of the app log: its last lines.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/logger.h"

namespace kiv::commands {

// How much of the end of the log is read: the log rotates at this size, so
// this is about all of a log the app wrote, far more than the 500 lines a
// caller may ask for, while a huge file planted at its path costs no more.
inline constexpr std::uint64_t log_tail_window = core::Logger::default_max_bytes;

// The last `count` lines among the last `window` bytes of the file and the
// one byte before them (which tells whether the first line there is whole),
// oldest first, without their line ends ("\n" or "\r\n"); a last line
// without one counts, a line that begins further back does not. Reading
// stops at the first line that is not valid UTF-8, keeping the lines before
// it. A file that cannot be read, is not a regular file or is a symbolic
// link has no lines.
std::vector<std::string> read_tail_lines(const std::filesystem::path& path, std::size_t count,
                                         std::uint64_t window = log_tail_window);

// The same for the app log (app.log, never its rotated copy). The bytes are
// read under the log's lock, so no line is half written and no rotation is
// under way; the lines are picked out after the lock is released.
std::vector<std::string> read_log_tail(core::Logger& logger, std::size_t count);

} // namespace kiv::commands
