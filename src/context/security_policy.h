#pragma once

#include <string>
#include <string_view>

#include "context/assets.h"

namespace kiv::context {

// The local origin of the framework's IPC, allowed as a connection target
// beside the "ipc:" scheme.
inline constexpr std::string_view ipc_origin = "http://ipc.localhost";

// The content security policy of every page: eight directives joined by
// "; ". There is no script-src: scripts fall under default-src 'self', so a
// page runs only the app's own script files and never an inline script.
std::string content_security_policy();

// The policy as served with one page of the asset table: the policy above
// extended by a script-src that allows the app's own files and the digests
// the table lists for the page (page_digests).
std::string page_security_policy(const AssetTable& table, std::string_view path);

} // namespace kiv::context
