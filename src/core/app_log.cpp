/*
 * Sends app messages to the Core's logger or, without a Core, to standard error, and opens the log
 * file for the user.
 */
#include "core/app_log.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "core/core.h"
#include "core/logger.h"
#include "platform/app.h"

namespace kiv::core {

void log_app(const Core* core, std::string text) {
    if (core != nullptr) {
        core->logger->log_line(std::move(text));
        return;
    }
    std::string line = "kiv-app: " + escape_log_text(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void open_app_log(platform::ui::App& app, const Core* core) {
    if (core == nullptr) {
        return;
    }
    const std::filesystem::path path = core->logger->path();
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    // status reports a missing file through ec, as it does other failures to reach the path, so
    // the line is logged before opening is tried.
    if (ec) {
        core->log("log opened");
    }
    if (base::Status opened = app.open_path(path); !opened) {
        core->log(path.string() + " could not be opened: " + opened.error());
    }
}

} // namespace kiv::core
