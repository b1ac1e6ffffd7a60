#pragma once

// What the chat and wizard commands share while reading their inputs: the
// terminal starts' size and channels, and the refusal of a command whose
// body is not in this build yet.

#include <memory>

#include "base/result.h"
#include "chat/chats.h"
#include "platform/app.h"

namespace kiv::commands::handlers {

namespace ui = platform::ui;

inline constexpr const char* internal_error = "internal error: ";

base::Result<std::shared_ptr<chat::Chats>> need_chats(const ui::Invocation& call);

// cols, rows, output, exit: what both terminal starts read last. Answers
// the call and returns false when one is missing or malformed.
bool read_terminal_args(ui::Invocation& call);

void not_available(ui::Invocation& call);

// The blocking part of a command whose body is not in this build: it ends
// on the blocking pool like the real one will.
void not_available_on_blocking_pool(ui::App& app, ui::Invocation& call);

} // namespace kiv::commands::handlers
