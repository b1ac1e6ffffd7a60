#pragma once

#include <functional>
#include <gtk/gtk.h>
#include <string>
#include <vector>
#include <webkit2/webkit2.h>

#include "platform/backend.h"
#include "platform/gtk/x11.h"

namespace kiv::platform::gtk {

// What the backend's parts share: the host they report to, the web engine's
// context and the app-wide settings a window follows.
struct Shared {
    ui::BackendHost* host = nullptr;
    WebKitWebContext* web_context = nullptr;
    // "kiv://app": where the app's own content comes from.
    std::string origin;
    std::string application_name;
    // The app menu's keyboard shortcuts, for every window: true when the
    // key chose an item.
    std::function<bool(const GdkEventKey*)> shortcut;
    ui::ActivationPolicy policy = ui::ActivationPolicy::regular;
    // A window went away without the app asking (the backend forgets it).
    std::function<void(ui::WindowId)> window_gone;
    // The web views that exist, oldest first: a new one is made related to
    // one of them, so all the app's pages share one web process.
    std::vector<WebKitWebView*> views;
};

} // namespace kiv::platform::gtk
