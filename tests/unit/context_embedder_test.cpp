/*
 * Checks how a folder of web files becomes compiled-in assets. plan_embedding turns the folder
 * into a plan of brotli-packed files and script hashes, and generate_source turns that plan into
 * C++ text. csp_hash is checked against fixed values, because the other tests use it to build the
 * hashes they expect. The folder tests write their own files into a TempDir.
 */
#include <filesystem>
#include <gtest/gtest.h>

#include "context/assets.h"
#include "embedder.h"
#include "support/temp_dir.h"

using kiv::test::TempDir;
using kiv::test::write_text;
using namespace kiv::tools;

TEST(Embedder, HashesLikeAContentSecurityPolicy) {
    // The single quotes are part of the returned text, since a policy's source list needs them
    // around a hash.
    EXPECT_EQ(csp_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    EXPECT_EQ(csp_hash("alert(1)"), "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='");
}

TEST(Embedder, FindsTheInlineScriptsOfAPage) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"<script>alert(1)</script>", {csp_hash("alert(1)")}},
        {R"(<script type="module" crossorigin src="/assets/index-x.js"></script>)", {}},
        {"<SCRIPT type=module>a</SCRIPT>", {csp_hash("a")}},
        {R"(<script data-note=">">b</script>)", {csp_hash("b")}},
        {R"(<script data-src="x.js">c</script>)", {csp_hash("c")}},
        {"<script src=x.js>ignored</script>", {}},
        {"<script></script><script >\n</script>", {csp_hash("\n")}},
        {"<scripts>no</scripts><noscript>no</noscript>", {}},
        {"<script>one</script><p></p><script>two</script>", {csp_hash("one"), csp_hash("two")}},
        {"<script>unterminated", {csp_hash("unterminated")}},
    };
    // A quoted > does not end the tag, and data-src does not count as src. An empty script adds no
    // hash, but one holding a lone newline does, and an unclosed script runs to the end of the
    // page.
    for (const auto& [html, hashes] : cases) {
        EXPECT_EQ(inline_script_hashes(html), hashes) << html;
    }
}

TEST(Embedder, PlansEveryFileUnderItsUrlPath) {
    TempDir dist;
    std::filesystem::create_directories(dist / "assets/deep");
    write_text(dist / "index.html",
               "<!doctype html><script>inline()</script><script src=/assets/a.js></script>");
    write_text(dist / "assets/b-12345678.js", "export const b = 2;\n");
    write_text(dist / "assets/a-12345678.js", "export const a = 1;\n");
    write_text(dist / "assets/deep/s.css", "body{color:red}");

    auto plan = plan_embedding(dist.path());
    ASSERT_TRUE(plan.ok()) << plan.error();
    std::vector<std::string> keys;
    for (const auto& file : plan->files) {
        keys.push_back(file.key);
        auto bytes = kiv::context::decompress_brotli(
            std::span(reinterpret_cast<const unsigned char*>(file.brotli.data()),
                      file.brotli.size()),
            file.size);
        ASSERT_TRUE(bytes.ok()) << file.key;
        // The key's leading slash is cut off, because joining an absolute path would drop the temp
        // folder.
        EXPECT_EQ(*bytes, kiv::test::read_text(dist.path() / file.key.substr(1)));
    }
    // b was written before a, so this order is the plan's own: sorted by key, not by creation.
    EXPECT_EQ(keys, (std::vector<std::string>{"/assets/a-12345678.js", "/assets/b-12345678.js",
                                              "/assets/deep/s.css", "/index.html"}));
    std::vector<std::string> scripts = {csp_hash("export const a = 1;\n"),
                                        csp_hash("export const b = 2;\n")};
    // The plan orders these by hash text, not by file name, so the expected list is sorted too.
    std::sort(scripts.begin(), scripts.end());
    EXPECT_EQ(plan->script_hashes, scripts);
    ASSERT_EQ(plan->inline_scripts.size(), 1u);
    EXPECT_EQ(plan->inline_scripts[0].first, "/index.html");
    EXPECT_EQ(plan->inline_scripts[0].second, std::vector<std::string>{csp_hash("inline()")});

    std::string source = generate_source(*plan);
    // file_2 is the third key counted from 0. The 15 is the unpacked length of body{color:red},
    // while sizeof gives the packed one.
    EXPECT_NE(source.find("{\"/assets/deep/s.css\", {file_2, sizeof file_2}, 15}"),
              std::string::npos);
    EXPECT_NE(source.find("const AssetTable& embedded_assets()"), std::string::npos);
    EXPECT_NE(source.find(csp_hash("inline()")), std::string::npos);
}

TEST(Embedder, RefusesAFolderWithoutThePage) {
    TempDir dist;
    write_text(dist / "other.html", "<p>");
    auto plan = plan_embedding(dist.path());
    ASSERT_FALSE(plan.ok());
    EXPECT_NE(plan.error().find("has no index.html"), std::string::npos);

    auto missing = plan_embedding(dist / "nope");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("does not exist"), std::string::npos);
}
