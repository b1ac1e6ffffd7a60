#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "platform/app_builder.h"
#include "platform/ipc.h"
#include "platform/ui_types.h"

namespace kiv::platform::ui {

class App;
class WindowRegistry;

// The commands pages call. Each call passes the grant check first; then a
// framework command ("plugin:...") is answered from the table, and any
// other goes to the app's invoke handler.
class CallRouter {
public:
    struct FrameworkCommand {
        std::string_view name;
        std::function<void(Invocation&)> answer;
    };

    CallRouter(App& app, WindowRegistry& windows, GrantCheck grants, InvokeHandler invoke,
               std::vector<FrameworkCommand> framework);

    // Main thread, from the backend.
    void route(WindowId window, bool local_content, IncomingCall call);

private:
    App& app_;
    WindowRegistry& windows_;
    GrantCheck grants_;
    InvokeHandler invoke_;
    std::vector<FrameworkCommand> framework_;
};

} // namespace kiv::platform::ui
