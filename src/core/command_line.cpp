/*
 * Joins a command's program and arguments into display text; the CommandSpec form first converts
 * the native path to UTF-8, then calls the other.
 */
#include "core/command_line.h"

#include "base/utf8.h"

namespace kiv::core {

std::string command_line_text(const CommandSpec& command) {
    return command_line_text(base::utf8_lossy(command.program.native()), command.args);
}

std::string command_line_text(std::string_view program, std::span<const std::string> args) {
    std::string line(program);
    for (const std::string& arg : args) {
        line.push_back(' ');
        line.append(arg);
    }
    return line;
}

} // namespace kiv::core
