#pragma once

// Opening files and addresses in the user's default application through
// GIO. xdg-open is no use here: it refuses a "--" before the path, so a
// path that starts with "-" cannot be passed safely, and it may run a
// browser in the foreground until the browser exits. GIO returns as soon
// as the application has been launched. Safe from any thread.

#include <filesystem>
#include <string>

#include "base/result.h"

namespace kiv::platform::linux {

// A relative path is taken from the current folder. The error text is
// GIO's (a missing file, no application for the type).
base::Status open_path_with_default_app(const std::filesystem::path& path);
base::Status open_uri_with_default_app(const std::string& uri);

} // namespace kiv::platform::linux
