#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace kiv::platform::ui {

namespace fs = std::filesystem;

// Where the app keeps its files, after the XDG base directories.
class Paths {
public:
    using Env = std::function<std::optional<std::string>(const char* name)>;

    // Reads the process environment.
    static std::optional<std::string> process_env(const char* name);

    explicit Paths(std::string identifier, Env env = process_env)
        : identifier_(std::move(identifier)), env_(std::move(env)) {}

    // HOME when it is set and not empty, else the home folder of the user's
    // entry in the user database.
    base::Result<fs::path> home_dir() const;
    // $XDG_DATA_HOME/<identifier>, by default ~/.local/share/<identifier>.
    base::Result<fs::path> app_data_dir() const;
    // $XDG_STATE_HOME/<identifier>/logs, by default
    // ~/.local/state/<identifier>/logs.
    base::Result<fs::path> app_log_dir() const;

    const std::string& identifier() const { return identifier_; }

private:
    // An XDG variable counts only when it holds an absolute path.
    base::Result<fs::path> xdg_base(const char* variable, const char* fallback) const;

    std::string identifier_;
    Env env_;
};

} // namespace kiv::platform::ui
