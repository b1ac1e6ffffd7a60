#include "shell/signals.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <utility>

#include "core/core.h"
#include "platform/posix/threads.h"
#include "shell/quit.h"

namespace kiv::shell {

namespace {

// The app log when the Core is there, standard error alone before.
void log_to_app(platform::ui::App& app, std::string text) {
    if (std::shared_ptr<core::Core> core = app.try_get<core::Core>()) {
        core->logger->log_line(std::move(text));
    } else {
        std::fprintf(stderr, "kiv-app: %s\n", text.c_str());
    }
}

} // namespace

base::Result<std::shared_ptr<platform::posix::SignalPipe>> install_quit_signal_handlers() {
    KIV_TRY_LET(pipe, platform::posix::SignalPipe::install({SIGTERM, SIGINT, SIGHUP}));
    return std::shared_ptr<platform::posix::SignalPipe>(std::move(*pipe));
}

void run_signal_thread(const std::shared_ptr<platform::ui::App>& app,
                       std::shared_ptr<platform::posix::SignalPipe> pipe) {
    pipe->drain();
    while (true) {
        if (std::optional<int> signal = pipe->take_pending()) {
            log_to_app(*app, "received signal " + std::to_string(*signal) + "; quitting");
            quit_app(*app, false);
            return;
        }
        if (!pipe->wait()) {
            return;
        }
        pipe->drain();
    }
}

base::Status start_signal_thread(std::shared_ptr<platform::ui::App> app,
                                 std::shared_ptr<platform::posix::SignalPipe> pipe) {
    return platform::posix::spawn_named_thread(
        "kiv-app-signals",
        [app = std::move(app), pipe = std::move(pipe)] { run_signal_thread(app, pipe); });
}

} // namespace kiv::shell
