#include <gtest/gtest.h>
#include <regex>
#include <string>

#include "context/app_context.h"
#include "context/embedded_assets.h"
#include "context/security_policy.h"

using namespace kiv::context;

TEST(AppContext, CarriesTheIdentityAndOneVersion) {
    AppContext context = make_app_context(embedded_assets());
    EXPECT_EQ(context.product_name, "kiv");
    EXPECT_EQ(context.identifier, "com.kiv.app");
    EXPECT_EQ(context.content_security_policy, content_security_policy());
    EXPECT_EQ(context.assets, &embedded_assets());
    EXPECT_EQ(context.package.name, "kiv");
    EXPECT_EQ(context.package.package, "kiv-app");
    EXPECT_EQ(context.package.description, "kiv, the desktop app: the system tray, the hub's "
                                           "supervisor and chat windows running kiv tui");
    EXPECT_EQ(context.package.description.size(), 92u);

    // The version text and the package version are the same one value.
    const std::string version(app_version());
    EXPECT_EQ(context.version, version);
    ASSERT_TRUE(std::regex_match(version, std::regex(R"(\d+\.\d+\.\d+)"))) << version;
    SemanticVersion parsed = context.package.version;
    EXPECT_EQ(std::to_string(parsed.major) + "." + std::to_string(parsed.minor) + "." +
                  std::to_string(parsed.patch),
              version);
    EXPECT_EQ(package_version(), parsed);
}

TEST(AppContext, UpdaterIsTheOnlyPluginWithSettings) {
    const auto& plugins = plugin_settings();
    ASSERT_EQ(plugins.size(), 1u);
    const auto& updater = plugins.at("updater");
    std::vector<std::string> keys;
    for (auto it = updater.begin(); it != updater.end(); ++it) {
        keys.push_back(it.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "requireSignedVersion"}));
    ASSERT_EQ(updater["endpoints"].size(), 1u);
    EXPECT_EQ(updater["endpoints"][0],
              "https://" + std::string(download_host()) + "/download/latest.json");
    EXPECT_TRUE(updater["pubkey"].is_string());
    EXPECT_EQ(updater["requireSignedVersion"], true);
    EXPECT_EQ(updater["pubkey"], updater_settings().pubkey);
    EXPECT_EQ(make_app_context(embedded_assets()).plugins, plugins);
    EXPECT_TRUE(std::regex_match(std::string(download_host()), std::regex(R"([A-Za-z0-9.-]+)")));
}
