/*
 * Turns the first quit signal into a quit_app call on a thread of its own, since very little may
 * run inside a signal handler: the pipe is installed first, then handed to the thread that waits
 * on it.
 */
#include "shell/signals.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <utility>

#include "core/app_log.h"
#include "platform/posix/threads.h"
#include "shell/quit.h"

namespace kiv::shell {

base::Result<std::shared_ptr<platform::posix::SignalPipe>> install_quit_signal_handlers() {
    KIV_TRY_LET(pipe, platform::posix::SignalPipe::install({SIGTERM, SIGINT, SIGHUP}));
    return std::shared_ptr<platform::posix::SignalPipe>(std::move(*pipe));
}

void run_signal_thread(const std::shared_ptr<platform::ui::App>& app, const Services& services,
                       std::shared_ptr<platform::posix::SignalPipe> pipe) {
    // Comes before the first wait, so a signal that arrived before this thread started is acted on
    // at once.
    pipe->drain();
    while (true) {
        if (std::optional<int> signal = pipe->take_pending()) {
            core::log_app(services.core.get(),
                          "received signal " + std::to_string(*signal) + "; quitting");
            quit_app(*app, services, false);
            return;
        }
        if (!pipe->wait()) {
            return;
        }
        pipe->drain();
    }
}

base::Status start_signal_thread(std::shared_ptr<platform::ui::App> app, const Services& services,
                                 std::shared_ptr<platform::posix::SignalPipe> pipe) {
    // The closure keeps its own copy of services, so the thread works with the parts filled in
    // when this was called.
    return platform::posix::spawn_named_thread(
        "kiv-app-signals", [app = std::move(app), services, pipe = std::move(pipe)] {
            run_signal_thread(app, services, pipe);
        });
}

} // namespace kiv::shell
