#include "core/app_log.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "core/core.h"
#include "core/logger.h"
#include "platform/app.h"

namespace kiv::core {

void log_app(const platform::ui::App& app, std::string text) {
    if (auto core = app.try_get<Core>()) {
        core->logger->log_line(std::move(text));
        return;
    }
    std::string line = "kiv-app: " + escape_log_text(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void open_app_log(platform::ui::App& app) {
    std::shared_ptr<Core> core = app.try_get<Core>();
    if (!core) {
        return;
    }
    const std::filesystem::path path = core->logger->path();
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    if (ec) {
        core->log("log opened");
    }
    if (base::Status opened = app.open_path(path); !opened) {
        core->log(path.string() + " could not be opened: " + opened.error());
    }
}

} // namespace kiv::core
