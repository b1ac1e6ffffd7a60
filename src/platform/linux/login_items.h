#pragma once

// The login item on Linux: an XDG autostart entry in the user's
// configuration folder (~/.config/autostart), which desktop sessions read
// at login.

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/login_items.h"

namespace kiv::platform::linux {

namespace fs = std::filesystem;

// $XDG_CONFIG_HOME/autostart when that variable holds an absolute path,
// else ~/.config/autostart; empty when no home folder is known.
fs::path default_autostart_dir();

struct AutostartConfig {
    fs::path autostart_dir = default_autostart_dir();
    // The command the session runs at login, program first; when empty,
    // the running executable.
    std::vector<std::string> command;
    std::string file_name = "com.kiv.app.desktop";
};

// The Exec value of a desktop entry for `argv`, as it is written in the
// file: each argument quoted where the Desktop Entry rules ask for it, "%"
// doubled, then the value escaped as a string value.
base::Result<std::string> desktop_exec_value(const std::vector<std::string>& argv);

// The whole autostart entry for `argv`.
base::Result<std::string> autostart_entry(const std::vector<std::string>& argv);

class LoginItems final : public platform::LoginItems {
public:
    explicit LoginItems(AutostartConfig config = {}) : config_(std::move(config)) {}

    fs::path entry_path() const { return config_.autostart_dir / config_.file_name; }

    // Enabled while the entry exists and is not switched off in it;
    // not registered without it; not found when it cannot be read or is
    // not a desktop entry.
    std::int64_t status() override;
    base::Status register_item() override;
    base::Status unregister_item() override;
    // Opens the autostart folder in the user's file manager.
    base::Status open_system_settings() override;

private:
    AutostartConfig config_;
};

} // namespace kiv::platform::linux
