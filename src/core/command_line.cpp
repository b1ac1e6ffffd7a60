#include "core/command_line.h"

#include "base/utf8.h"

namespace kiv::core {

std::string command_line_text(const CommandSpec& command) {
    std::string line = base::utf8_lossy(command.program.native());
    for (const std::string& arg : command.args) {
        line.push_back(' ');
        line.append(arg);
    }
    return line;
}

} // namespace kiv::core
