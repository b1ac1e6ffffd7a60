#pragma once

#include <string>
#include <string_view>
#include <webkit2/webkit2.h>

#include "platform/gtk/gtk_backend.h"

namespace kiv::platform::gtk {

// Serves the app's own content under "<scheme>://<host>/" in every web view
// of the context. The scheme is registered as secure (the pages are a secure
// context) and CORS-enabled (module scripts with `crossorigin` load from it).
void register_content_scheme(WebKitWebContext* context, const std::string& scheme,
                             const std::string& host, ContentProvider provider);

// Whether a URI is the app's own content: the same scheme and host as
// `origin` ("kiv://app"), compared without regard to case.
bool is_app_content(std::string_view uri, std::string_view origin);

} // namespace kiv::platform::gtk
