#pragma once

// What the chat and wizard commands share while reading their inputs: the
// terminal starts' size and channels.

#include <cstdint>
#include <memory>

#include "base/result.h"
#include "chat/chats.h"
#include "platform/app.h"
#include "shell/services.h"

namespace kiv::commands::handlers {

namespace ui = platform::ui;

inline constexpr const char* internal_error = "internal error: ";

base::Result<std::shared_ptr<chat::Chats>> need_chats(const shell::Services& services,
                                                      const ui::Invocation& call);

struct TerminalArgs {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    ui::Channel output;
    ui::Channel exit;
};
// cols, rows, output, exit: what both terminal starts read last; the
// first that is missing or malformed ends the reading.
base::Result<TerminalArgs> read_terminal_args(const ui::Invocation& call);

} // namespace kiv::commands::handlers
