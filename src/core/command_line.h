#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/hub_records.h"

namespace kiv::core {

// A command as one line for people (the log, the snapshot): the program,
// then each argument, joined by single blanks. Nothing is quoted, so the
// text is never parsed back.
std::string command_line_text(const CommandSpec& command);
std::string command_line_text(std::string_view program, std::span<const std::string> args);

} // namespace kiv::core
