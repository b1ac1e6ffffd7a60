#pragma once

// The wizard's terminal step: an interactive command of the assistant run
// in a terminal inside the wizard window, as the session labelled "wizard".
// Here: the checks of the command, its child (command line, working folder
// and environment) and its log lines. The session itself is an ordinary
// chat terminal session; the command `wizard_pty_start` starts it.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/hub_records.h"
#include "wizard/context.h"
#include "wizard/wizard_state.h"

namespace kiv::wizard {

inline constexpr const char* wizard_window_label = "wizard";

inline constexpr std::size_t max_command_items = 16;
inline constexpr std::size_t max_command_item_bytes = 1024;

// The command's items: 1 to 16, the first a feature id, each 1 to 1024
// bytes without NUL, LF or CR. The error is the text for the page.
base::Status check_wizard_command(const std::vector<std::string>& items);

// "kiv " and the items joined by blanks: how the page and the log show it.
std::string wizard_command_text(const std::vector<std::string>& items);

// The child: the installation's interpreter with "-m", "kiv_core",
// "--lang", the language and the items; in the installation's folder (the
// home folder when that is none); with the chat terminal's variables, the
// wizard's PATH and the hub's data folder.
core::CommandSpec wizard_terminal_command(const WizardContext& context, const EnvSource& env,
                                          const FoundInstall& install, const std::string& lang,
                                          const std::vector<std::string>& items);

// What the start needs once every check before the session passed.
struct WizardTerminalPlan {
    core::CommandSpec command;
    std::string command_text;
};

// The checks of a start in their order (the calling window, the remembered
// installation, the command, then the context, built only when the others
// passed) and the child they give.
base::Result<WizardTerminalPlan>
plan_wizard_terminal(const std::string& window_label, const std::optional<FoundInstall>& install,
                     const std::vector<std::string>& items, const std::string& lang,
                     const std::function<base::Result<WizardContext>()>& context,
                     const EnvSource& env);

// The log lines of a start and of an end.
std::string wizard_terminal_started_line(const std::string& command_text);
std::string wizard_terminal_ended_line(const std::string& command_text, bool success);

} // namespace kiv::wizard
