#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace kiv::platform::gtk {

// Turns a menu accelerator in the toolkit-neutral syntax ("CmdOrCtrl+Q",
// "Cmd+,", "Alt+F4") into GTK's accelerator syntax ("<Control><Shift>q").
//
// The primary modifier (Cmd, CmdOrCtrl, Ctrl) becomes Ctrl+Shift: inside a
// chat window Ctrl+Q, Ctrl+W, Ctrl+N and every other Ctrl+key belong to the
// terminal program running there, and Ctrl+Shift is where Linux terminals
// keep their own shortcuts. Other modifiers are kept as written.
base::Result<std::string> gtk_accelerator(std::string_view accelerator);

} // namespace kiv::platform::gtk
