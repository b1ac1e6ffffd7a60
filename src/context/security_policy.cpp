/*
 * Builds the policy text shared by the pages and, for a single page, appends the script sources it
 * needs.
 */
#include "context/security_policy.h"

#include <array>

namespace kiv::context {

std::string content_security_policy() {
    const std::array<std::string, 8> directives = {
        "default-src 'self'",   "connect-src ipc: " + std::string(ipc_origin),
        "img-src 'self' data:", "style-src 'self' 'unsafe-inline'",
        "font-src 'self'",      "object-src 'none'",
        "base-uri 'none'",      "form-action 'none'",
    };
    std::string policy;
    for (const std::string& directive : directives) {
        if (!policy.empty()) {
            policy += "; ";
        }
        policy += directive;
    }
    return policy;
}

std::string page_security_policy(const AssetTable& table, std::string_view path) {
    std::string policy = content_security_policy();
    // Once script-src is present, browsers stop using default-src for scripts, so 'self' has to be
    // repeated here or the app's own files would lose that permission.
    policy += "; script-src 'self'";
    for (std::string_view digest : page_digests(table, path)) {
        policy += ' ';
        policy += digest;
    }
    return policy;
}

} // namespace kiv::context
