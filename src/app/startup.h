#pragma once

// The process's start: the application is assembled on the framework (its
// plugins and the app's handlers in a fixed order), the build-time context
// is made, the app is built on the backend the entry point chose, and the
// main thread is handed to the event loop for the rest of the process.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "context/app_context.h"
#include "platform/app.h"
#include "platform/backend.h"
#include "shell/services.h"
#include "shell/setup.h"

namespace kiv::app {

namespace ui = platform::ui;

// The context is built on a thread of its own with this stack.
inline constexpr std::size_t context_thread_stack = 8u * 1024u * 1024u;

struct StartOptions {
    // The embedded front end the context serves.
    const context::AssetTable* assets = nullptr;
    // The toolkit under the app, made once the context exists (the desktop
    // backend serves the context's content).
    std::function<base::Result<std::unique_ptr<ui::Backend>>(const context::AppContext&)>
        make_backend;
    // The platform services and the rest of the setup step's options.
    shell::SetupOptions setup;
    ui::SingleInstanceOptions single_instance;
    // Sees the built app and its parts (filled once the setup step has run)
    // before its event loop starts (the test host's control channel); not
    // called when the build fails.
    std::function<void(const std::shared_ptr<ui::App>&,
                       const std::shared_ptr<const shell::Services>&)>
        on_built;
};

// Builds and runs the app; never returns. The process ends through the
// quit (status 0), a restart in place, or a failure status: "kiv could not
// start: <error>" when the app cannot be built.
[[noreturn]] void run(StartOptions options);

// The builder with the plugins (single instance, dialog, opener) and the
// handlers (app menu, menu events, window events, commands, setup)
// registered in this order, and the app's identity and the window grants.
// The setup step fills `services` with the app's parts, and the handlers
// hand them on; the updater's settings come from the context.
ui::AppBuilder make_app_builder(const context::AppContext& context, shell::SetupOptions setup,
                                std::shared_ptr<shell::Services> services,
                                ui::SingleInstanceOptions single_instance = {});

// The single-instance callback: a second launch brings a window forward,
// whatever its arguments and folder. On a thread of the task runtime.
void on_second_instance(ui::App& app, const shell::Services& services,
                        std::vector<std::string> args, std::string cwd);

} // namespace kiv::app
