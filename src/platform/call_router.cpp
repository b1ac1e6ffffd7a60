/*
 * Takes a page's call from the backend to whoever answers it. route() looks up the calling page,
 * builds the responder and invocation, asks for the grant, and then picks either the framework
 * table or the app's invoke handler. A call that is not granted or finds no taker is rejected
 * through the same responder.
 */
#include "platform/call_router.h"

#include <algorithm>

#include "platform/app.h"
#include "platform/app_parts.h"
#include "platform/window_registry.h"

namespace kiv::platform::ui {

CallRouter::CallRouter(App& app, WindowRegistry& windows, GrantCheck grants, InvokeHandler invoke,
                       std::vector<FrameworkCommand> framework)
    : app_(app), windows_(windows), grants_(std::move(grants)), invoke_(std::move(invoke)),
      framework_(std::move(framework)) {}

void CallRouter::route(WindowId window, bool local_content, IncomingCall call) {
    auto from = windows_.page_of(window);
    if (!from) {
        return; // nobody is left to answer
    }
    // Made before the checks because the rejections below need it. It carries the page as well as
    // the window, so the reply names the page that asked.
    Responder responder(
        ReplyRoute{app_.weak_from_this(), window, from->page, call.id, call.command});
    Invocation invocation(app_.weak_from_this(), Window(app_.weak_from_this(), window, from->label),
                          from->page, local_content, call.command, std::move(call.payload),
                          std::move(responder), std::move(call.repeated));
    // The check sees the label and locality found here, not anything from the payload.
    const Grant grant = grants_
                            ? grants_(CommandCall{invocation.command(), from->label, local_content})
                            : Grant::denied;
    if (grant == Grant::unknown) {
        invocation.responder().reject("command " + invocation.command() + " not found");
        return;
    }
    if (grant == Grant::denied) {
        invocation.responder().reject(invocation.command() + " not allowed on window \"" +
                                      from->label + "\"");
        return;
    }
    // rfind from position 0 matches at the start alone: "plugin:dialog|open" goes to the table,
    // "my-plugin:open" does not. A "plugin:" name missing from the table is rejected here and does
    // not reach the app's handler.
    if (invocation.command().rfind("plugin:", 0) == 0) {
        auto own = std::find_if(framework_.begin(), framework_.end(),
                                [&](const auto& c) { return c.name == invocation.command(); });
        if (own == framework_.end()) {
            invocation.responder().reject("command " + invocation.command() + " not found");
            return;
        }
        own->answer(invocation);
        return;
    }
    // Stays false when there is no handler, when it declines, or when it throws, so all three end
    // in the "not found" rejection below.
    bool taken = false;
    if (invoke_) {
        run_handler_safely("invoke", [&] { taken = invoke_(app_, invocation); });
    }
    if (!taken) {
        invocation.responder().reject("command " + invocation.command() + " not found");
    }
}

} // namespace kiv::platform::ui
