#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "context/assets.h"

namespace kiv::context {

// Everything about the app that is fixed when it is built: identity and
// version, the pages' security policy, the updater's settings and the
// embedded front end. No configuration file is read at run time.

inline constexpr std::string_view product_name = "kiv";
inline constexpr std::string_view identifier = "com.kiv.app";
inline constexpr std::string_view package_name = "kiv-app";
inline constexpr std::string_view package_description =
    "kiv, the desktop app: the system tray, the hub's supervisor and chat windows running kiv tui";

struct SemanticVersion {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned patch = 0;

    bool operator==(const SemanticVersion&) const = default;
};

// The app's version: the only place it is stored. The snapshot, the log's
// start line and the settings window all show this text.
std::string_view app_version();
SemanticVersion package_version();

// The host of the product's download site (a build setting).
std::string_view download_host();

struct UpdaterSettings {
    // One HTTPS address of the release manifest: https://<host>/download/latest.json.
    std::vector<std::string> endpoints;
    // Base64 of the minisign public-key file every update's signature is
    // checked against; empty when the build has no updater key.
    std::string pubkey;
    bool require_signed_version = true;
};

const UpdaterSettings& updater_settings();

// The plugins' settings by plugin name: only "updater", an object of
// "endpoints", "pubkey" and "requireSignedVersion" in that order.
const nlohmann::ordered_json& plugin_settings();

struct PackageInfo {
    std::string_view name;
    SemanticVersion version;
    std::string_view description;
    std::string_view package;
};

struct AppContext {
    std::string_view product_name;
    std::string_view version;
    std::string_view identifier;
    std::string content_security_policy;
    nlohmann::ordered_json plugins;
    PackageInfo package;
    const AssetTable* assets = nullptr;
};

// Builds the context once, from constants and the embedded asset table.
AppContext make_app_context(const AssetTable& assets);

} // namespace kiv::context
