/*
 * Checks the table of built web files that the app carries and the security policy served with
 * them. The table holds sorted keys with Brotli data and unpacked sizes, plus hashes of its
 * scripts. Most tests take it from embedded_assets, send keys through find_asset, and compare the
 * unpacked bytes with what the table claims. The policy tests then check that those same hashes
 * end up in the script sources of a page's policy. No test changes the table, so they can run in
 * any order.
 */
#include <algorithm>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <string>

#include "context/assets.h"
#include "context/embedded_assets.h"
#include "context/security_policy.h"
#include "embedder.h"

using namespace kiv::context;

namespace {

// Drops the build hash from a key: "/assets/index-AbCd1234.js" gives "index.js". The name part
// cannot hold a hyphen but the eight-character hash can, so the first hyphen is where the name
// ends. Any other shape gives an empty string, which the caller treats as an unexpected key.
std::string chunk_name(std::string_view key) {
    static const std::regex chunk(R"(^/assets/([A-Za-z0-9_]+)-[A-Za-z0-9_-]{8}\.(js|css)$)");
    std::cmatch match;
    // The copy supplies the terminating null that a string_view need not have, and it must outlive
    // match, which points into it.
    std::string text(key);
    if (!std::regex_match(text.c_str(), match, chunk)) {
        return {};
    }
    return match[1].str() + "." + match[2].str();
}

} // namespace

TEST(EmbeddedAssets, HoldTheBuiltPageAndItsNamedChunks) {
    const AssetTable& table = embedded_assets();
    ASSERT_FALSE(table.entries.empty());
    EXPECT_TRUE(
        std::is_sorted(table.entries.begin(), table.entries.end(),
                       [](const AssetEntry& a, const AssetEntry& b) { return a.key < b.key; }));
    std::set<std::string> chunks;
    for (const AssetEntry& entry : table.entries) {
        if (entry.key == "/index.html") {
            continue;
        }
        std::string name = chunk_name(entry.key);
        EXPECT_FALSE(name.empty()) << "unexpected key " << entry.key;
        chunks.insert(name);
    }
    // Checked in one direction only: a listed chunk must exist, while further chunks in the table
    // are accepted.
    for (const char* name : {"index.js", "commands.js", "App.js", "Panel.js", "Panel.css",
                             "styles.css", "Chat.js", "Wizard.js", "terminal.js"}) {
        EXPECT_TRUE(chunks.count(name)) << name;
    }
}

TEST(EmbeddedAssets, EveryEntryDecodesToItsBytesWithItsType) {
    const AssetTable& table = embedded_assets();
    for (const AssetEntry& entry : table.entries) {
        auto asset = find_asset(table, entry.key);
        ASSERT_TRUE(asset.has_value()) << entry.key;
        EXPECT_EQ(asset->bytes.size(), entry.size) << entry.key;
        // Brotli can make very small input slightly larger, hence the allowance: a 100-byte file
        // may take up to 115 bytes packed.
        EXPECT_LT(entry.brotli.size(), entry.size + 16) << entry.key;
        EXPECT_EQ(asset->content_type, content_type_for(entry.key));
    }
    auto page = find_asset(table, "/index.html");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
    EXPECT_NE(page->bytes.find("<div id=\"root\"></div>"), std::string::npos);
    EXPECT_NE(page->bytes.find("<title>kiv</title>"), std::string::npos);
    EXPECT_EQ(page->bytes.find("stylesheet"), std::string::npos);
    // The page loads its entry chunk, and that chunk is in the table.
    std::smatch match;
    ASSERT_TRUE(std::regex_search(
        page->bytes, match,
        std::regex(R"(<script type="module" crossorigin src="(/assets/index-[^"]+\.js)\">)")));
    EXPECT_TRUE(find_asset(table, match[1].str()).has_value());
}

TEST(EmbeddedAssets, ScriptHashesCoverEveryScriptAndThePageHasNoInlineScript) {
    const AssetTable& table = embedded_assets();
    std::vector<std::string> expected;
    for (const AssetEntry& entry : table.entries) {
        if (entry.key.ends_with(".js")) {
            // The hash is taken over the unpacked bytes, because a browser hashes the script text
            // it receives, not its compressed form.
            expected.push_back(kiv::tools::csp_hash(find_asset(table, entry.key)->bytes));
        }
    }
    // Entries come in key order but the table lists its hashes in text order, so both sides need
    // the same sorting before they are compared.
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> listed(table.script_hashes.begin(), table.script_hashes.end());
    EXPECT_EQ(listed, expected);
    for (const std::string& hash : listed) {
        // 8 characters for the opening quote and "sha256-", 44 for a 32-byte digest in Base64, and
        // 1 for the closing quote make 53.
        EXPECT_EQ(hash.size(), 53u) << hash;
        EXPECT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("'")) << hash;
    }

    // A page without inline scripts still has its own entry, with an empty hash list.
    ASSERT_EQ(table.inline_scripts.size(), 1u);
    EXPECT_EQ(table.inline_scripts[0].page, "/index.html");
    EXPECT_TRUE(table.inline_scripts[0].hashes.empty());
    EXPECT_TRUE(kiv::tools::inline_script_hashes(find_asset(table, "/index.html")->bytes).empty());

    auto digests = page_digests(table, "/index.html");
    EXPECT_EQ(std::vector<std::string>(digests.begin(), digests.end()), expected);
}

TEST(EmbeddedAssets, LookupIsExactWithoutFallback) {
    const AssetTable& table = embedded_assets();
    // Each path is close to a real key, so a lookup that folded case, cut off the query, tidied
    // slashes or fell back to the index page would find something here.
    for (const char* path :
         {"", "/", "index.html", "/INDEX.HTML", "/index.html/", "/index.html?x=1", "/assets",
          "/assets/", "/assets/missing-00000000.js", "/../index.html", "//index.html"}) {
        EXPECT_FALSE(find_asset(table, path).has_value()) << path;
    }
}

TEST(Assets, BrokenStreamsYieldNothing) {
    const AssetTable& table = embedded_assets();
    const AssetEntry* largest = &table.entries[0];
    for (const AssetEntry& entry : table.entries) {
        if (entry.size > largest->size) {
            largest = &entry;
        }
    }
    auto whole = decompress_brotli(largest->brotli, largest->size);
    ASSERT_TRUE(whole.ok()) << whole.error();

    EXPECT_FALSE(
        decompress_brotli(largest->brotli.first(largest->brotli.size() / 2), largest->size).ok());
    // The expected size must match exactly: a sound stream is refused when the size is one byte
    // too small or too large.
    EXPECT_FALSE(decompress_brotli(largest->brotli, largest->size - 1).ok());
    EXPECT_FALSE(decompress_brotli(largest->brotli, largest->size + 1).ok());
    const unsigned char garbage[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x12};
    EXPECT_FALSE(decompress_brotli(garbage, 10).ok());

    // A table whose entry is damaged serves nothing for that key.
    AssetEntry damaged{"/index.html", largest->brotli.first(3), largest->size};
    // The table only views the damaged entry, so that entry has to stay alive as long as the table
    // is used.
    AssetTable broken{std::span<const AssetEntry>(&damaged, 1), {}, {}};
    EXPECT_FALSE(find_asset(broken, "/index.html").has_value());
}

TEST(Assets, ContentTypesByExtension) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/assets/index-AbCd1234.js", "text/javascript; charset=utf-8"},
        {"/assets/Panel-AbCd1234.css", "text/css; charset=utf-8"},
        {"/assets/logo-AbCd1234.svg", "image/svg+xml"},
        {"/assets/font-AbCd1234.woff2", "font/woff2"},
        {"/assets/icon.png", "image/png"},
        {"/assets/noext", "application/octet-stream"},
        {"/assets.d/file", "application/octet-stream"},
        {"/file.JS", "application/octet-stream"},
    };
    // Extensions are case-sensitive, and a dot in a folder name does not count, as
    // "/assets.d/file" shows.
    for (const auto& [path, type] : cases) {
        EXPECT_EQ(content_type_for(path), type) << path;
    }
}

TEST(SecurityPolicy, HasTheEightDirectivesInOrder) {
    const std::string policy = content_security_policy();
    EXPECT_EQ(
        policy,
        "default-src 'self'; connect-src ipc: http://ipc.localhost; img-src 'self' data:; "
        "style-src 'self' 'unsafe-inline'; font-src 'self'; object-src 'none'; base-uri 'none'; "
        "form-action 'none'");
    EXPECT_EQ(policy.size(), 186u);
    EXPECT_EQ(policy.find("script-src"), std::string::npos);
}

TEST(SecurityPolicy, ServedPolicyAllowsOnlyTheAppsOwnScripts) {
    const AssetTable& table = embedded_assets();
    const std::string served = page_security_policy(table, "/index.html");
    ASSERT_TRUE(served.starts_with(content_security_policy() + "; script-src 'self' "));
    // script-src comes last, so the rest of the string is its sources alone. Searching the whole
    // policy for "unsafe" would hit the 'unsafe-inline' that style-src allows.
    std::string sources = served.substr(served.rfind("script-src"));
    EXPECT_EQ(sources.find("unsafe"), std::string::npos);
    for (std::string_view hash : table.script_hashes) {
        EXPECT_NE(sources.find(hash), std::string::npos);
    }

    // An inline hash belongs to one page: it must appear in the policy of "/other.html" and stay
    // out of the one for "/index.html", although both come from the same table.
    const std::string_view inline_hash[] = {"'sha256-inline'"};
    const InlineScripts pages[] = {{"/other.html", inline_hash}};
    AssetTable with_inline{table.entries, table.script_hashes, pages};
    EXPECT_NE(page_security_policy(with_inline, "/other.html").find("'sha256-inline'"),
              std::string::npos);
    EXPECT_EQ(page_security_policy(with_inline, "/index.html").find("'sha256-inline'"),
              std::string::npos);
}
