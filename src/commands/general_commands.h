#pragma once

// The bodies of the general commands that decide something themselves;
// the others hand the application to an operation another part owns.

#include <string>

#include "base/result.h"
#include "core/core.h"
#include "platform/app.h"
#include "shell/services.h"

namespace kiv::commands {

namespace ui = platform::ui;

inline constexpr double panel_fit_width = 320;
inline constexpr double panel_fit_min_height = 80;
inline constexpr double panel_fit_max_height = 900;

// Stores the update switch and saves settings.json, with the log line
// "update check: on" or "... off", only when it changes.
void store_check_updates(core::Core& core, bool on);

// "Only http and https links are opened, not <url>", with the text as given.
std::string link_refusal(const std::string& url);

// Opens an http or https address with the system, in the parser's
// serialised form; other texts are refused with link_refusal.
base::Status open_link(ui::App& app, const std::string& url);

// Sizes the panel window to 320 x `height` logical points, the height kept
// within 80 to 900. Without a panel window nothing happens; a failure to
// resize is ignored.
void fit_panel(ui::App& app, const shell::Services& services, double height);

} // namespace kiv::commands
