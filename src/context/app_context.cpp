/*
 * Turns build constants into the values the app describes itself with. The version text is parsed
 * into numbers, the updater settings are built once from the download host and key, and the plugin
 * JSON is built once from those settings. make_app_context then puts them together with the
 * security policy and a pointer to the asset table, which must outlive the context.
 */
#include "context/app_context.h"

#include <charconv>

#include "context/build_values.h"
#include "context/security_policy.h"

namespace kiv::context {

namespace {

// "1.4" gives 1, 4, 0, because parts without a piece keep their zero. Anything after a third dot
// is ignored.
SemanticVersion parse_version(std::string_view text) {
    SemanticVersion version;
    unsigned* parts[] = {&version.major, &version.minor, &version.patch};
    for (unsigned* part : parts) {
        auto dot = text.find('.');
        std::string_view piece = text.substr(0, dot);
        // from_chars stops at the first non-digit, so "2-beta" gives 2, and a piece without
        // leading digits leaves the part at 0.
        std::from_chars(piece.data(), piece.data() + piece.size(), *part);
        if (dot == std::string_view::npos) {
            break;
        }
        text.remove_prefix(dot + 1);
    }
    return version;
}

} // namespace

std::string_view app_version() {
    return KIV_BUILD_APP_VERSION;
}

SemanticVersion package_version() {
    return parse_version(app_version());
}

std::string_view download_host() {
    return KIV_BUILD_DOWNLOAD_HOST;
}

const UpdaterSettings& updater_settings() {
    static const UpdaterSettings settings{
        {"https://" + std::string(download_host()) + "/download/latest.json"},
        KIV_BUILD_UPDATER_PUBKEY,
        true,
    };
    return settings;
}

const nlohmann::ordered_json& plugin_settings() {
    static const nlohmann::ordered_json plugins = [] {
        const UpdaterSettings& updater = updater_settings();
        nlohmann::ordered_json settings = nlohmann::ordered_json::object();
        // ordered_json keeps insertion order, so the order of these assignments is the order in
        // the output.
        settings["endpoints"] = updater.endpoints;
        settings["pubkey"] = updater.pubkey;
        settings["requireSignedVersion"] = updater.require_signed_version;
        nlohmann::ordered_json all = nlohmann::ordered_json::object();
        all["updater"] = std::move(settings);
        return all;
    }();
    return plugins;
}

AppContext make_app_context(const AssetTable& assets) {
    return AppContext{
        product_name,
        app_version(),
        identifier,
        content_security_policy(),
        plugin_settings(),
        PackageInfo{product_name, package_version(), package_description, package_name},
        &assets,
    };
}

} // namespace kiv::context
