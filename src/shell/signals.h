#pragma once

// SIGTERM, SIGINT and SIGHUP become an orderly quit: their handlers only
// write to the app's signal pipe, and the thread "kiv-app-signals" turns the
// first one into quit_app.

#include <memory>

#include "base/result.h"
#include "platform/app.h"
#include "platform/posix/signal_pipe.h"
#include "shell/services.h"

namespace kiv::shell {

// Installs the handlers for SIGTERM, SIGINT and SIGHUP, in this order. On
// an error nothing stays installed and the text says why.
base::Result<std::shared_ptr<platform::posix::SignalPipe>> install_quit_signal_handlers();

// The body of "kiv-app-signals": waits on the pipe; at the first pending
// signal logs "received signal <n>; quitting", calls quit_app and ends. A
// read error on the pipe ends it without a quit.
void run_signal_thread(const std::shared_ptr<platform::ui::App>& app, const Services& services,
                       std::shared_ptr<platform::posix::SignalPipe> pipe);

// Starts "kiv-app-signals" detached; the error says why it could not.
base::Status start_signal_thread(std::shared_ptr<platform::ui::App> app, const Services& services,
                                 std::shared_ptr<platform::posix::SignalPipe> pipe);

} // namespace kiv::shell
