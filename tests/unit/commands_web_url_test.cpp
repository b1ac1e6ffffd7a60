// The web address parser against a reference implementation of the URL
// Standard: Node's URL, run on the same table of addresses. A case the
// reference accepts as http or https must serialise exactly the same; one
// it rejects (or reads with another scheme) must be refused.

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/web_url.h"
#include "platform/posix/spawn.h"
#include "support/temp_dir.h"

namespace kiv::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The addresses: what the views hand to open_link and what an attacker
// might try to slip past the scheme check.
const std::vector<std::string> cases = {
    // plain and normalised
    "http://example.com",
    "HTTP://EXAMPLE.COM",
    "https://Example.COM/Path?Q=1#F",
    "https://kiv.example/docs/",
    "http://example.com:80/",
    "https://example.com:443/x",
    "http://example.com:8080",
    "https://example.com:0/",
    "http://example.com:/",
    "http://a:00080",
    "http://a:65535",
    "http://a:65536",
    "http://a:8o",
    "http://a:-1",
    // slashes, backslashes, missing slashes
    "http:example.com/x",
    "http:/example.com",
    "http:///example.com",
    "http:\\\\example.com\\a\\b",
    "https:\\/\\example.com",
    "http://",
    "http:",
    "http:/",
    "http:///",
    "https://?q",
    "https://#f",
    // white space and controls
    "  http://example.com/  ",
    "\thttp://exa\nmple.com/\r",
    "http://exa mple.com",
    "http://example.com/a b",
    "\x01http://example.com\x1f",
    // userinfo
    "http://user:pass@example.com/",
    "http://user@example.com",
    "http://@example.com",
    "http://:@example.com",
    "http://a@b@c.com",
    "http://us er:p@ss:w@example.com",
    "http://user@/path",
    "http://user:pass@",
    "http://u%40:x@h",
    // hosts: percent, IDNA, forbidden
    "http://ex%41mple.com",
    "http://%65xample.com/",
    "http://m\xc3\xbcnchen.de/",
    "https://\xe4\xbe\x8b\xe3\x81\x88.\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88/",
    "http://xn--mnchen-3ya.de",
    "http://xn--a.com",
    "http://EXAMPLE.\xef\xbc\xa3\xef\xbc\xaf\xef\xbc\xad",
    "http://a..b/",
    "http://example.com./",
    "http://-a-.com",
    "http://ab--c.com",
    "http://a_b.com",
    "http://a<b.com",
    "http://a^b.com",
    "http://a%25b.com",
    "http://a%2fb.com",
    "http://a|b",
    "http://a%00b",
    "http://\xef\xbf\xbd.com",
    "http://\xe2\x80\x8d.com",
    "http://%ef%bb%bfexample.com",
    "http://a\xc2\xad"
    "b.com",
    // IPv4 forms
    "http://127.0.0.1",
    "http://0x7f.1",
    "http://0177.0.0.1",
    "http://2130706433",
    "http://127.1",
    "http://1.2.3.4.5",
    "http://256.0.0.1",
    "http://1.256",
    "http://4294967296",
    "http://0x",
    "http://1.2.3.",
    "http://1.2.3.4..",
    "http://a.1",
    "http://1.a",
    "http://09.1",
    "http://0x1g.1",
    "http://%31%32%37.0.0.1",
    "http://0xffffffff",
    "http://1.0x",
    "http://999999999999999999999",
    // IPv6 forms
    "http://[::1]",
    "http://[::1]:8080/",
    "http://[0:0:0:0:0:0:0:1]",
    "http://[1:0:0:2::3:0]",
    "http://[1::]",
    "http://[::ffff:1.2.3.4]",
    "http://[::1.2.3.4]",
    "http://[1:2:3:4:5:6:7:8]",
    "http://[1:2:3:4:5:6:7:8:9]",
    "http://[::1",
    "http://[:1]",
    "http://[1:::2]",
    "http://[::1.2.3]",
    "http://[::1.2.3.04]",
    "http://[::1.2.3.256]",
    "http://[FFFF::ABCD]",
    "http://[1:0:0:2:0:0:0:3]",
    "http://[0::0]",
    "http://[::]",
    // paths
    "http://a/b/../c",
    "http://a/./b/.",
    "http://a/b/..",
    "http://a/..",
    "http://a/%2e%2E/b",
    "http://a/.%2e/b",
    "http://a/b/%2e",
    "http://a/b/c/../../..",
    "http://a/b//c",
    "http://a/%7Bx%7D",
    "http://a/{x}`\"<>^|",
    "http://a/\xc3\xa9",
    "http://a/b?c",
    "http://a\\b\\..\\c",
    "http://a/%",
    "http://a/%zz",
    "http://a/\x7f",
    // queries and fragments
    "http://a/?q='\"<>`{}",
    "http://a/?",
    "http://a/#",
    "http://a/?#",
    "http://a?x#y#z",
    "http://a/#f \"<>`{}'",
    "http://a/?\xc3\xa9#\xc3\xa9",
    "http://a/?a=1&b=2",
    // other schemes and non-addresses
    "mailto:a@b.c",
    "file:///etc/passwd",
    "javascript:alert(1)",
    "ftp://example.com",
    "ws://example.com",
    "httpx://example.com",
    "h ttp://example.com",
    "//example.com",
    "/relative",
    "example.com",
    "localhost:8080",
    "not a url",
    "",
    "https",
    "http//a.com",
    "1http://a.com",
    "data:text/html,hi",
    "about:blank",
    "chrome://settings",
    "web+kiv://x",
    "HtTpS://MiXeD.example/",
};

std::optional<fs::path> find_node() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        fs::path candidate = fs::path(dirs.substr(start, end - start)) / "node";
        std::error_code ec;
        if (!candidate.parent_path().empty() && fs::is_regular_file(candidate, ec)) {
            return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

// Node's answer per case: the serialised address for an http or https URL
// with a host, or null.
std::vector<json> reference_answers() {
    auto node = find_node();
    if (!node) {
        return {};
    }
    test::TempDir dir;
    test::write_text(dir / "cases.json", json(cases).dump());
    test::write_text(dir / "reference.js", R"(
const fs = require('fs');
const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const answers = cases.map((text) => {
  try {
    const u = new URL(text);
    return (u.protocol === 'http:' || u.protocol === 'https:') && u.hostname !== '' ? u.href : null;
  } catch (e) {
    return null;
  }
});
fs.writeFileSync(process.argv[3], JSON.stringify(answers));
)");
    platform::posix::SpawnOptions options;
    options.program = *node;
    options.args = {(dir / "reference.js").string(), (dir / "cases.json").string(),
                    (dir / "answers.json").string()};
    options.err = platform::posix::Stdio::inherited();
    auto child = platform::posix::spawn(options);
    if (!child) {
        ADD_FAILURE() << child.error();
        return {};
    }
    auto status = (*child)->wait();
    if (!status || platform::posix::exit_code_of(*status) != 0) {
        ADD_FAILURE() << "node failed";
        return {};
    }
    return json::parse(test::read_text(dir / "answers.json")).get<std::vector<json>>();
}

TEST(WebUrl, AgreesWithTheReferenceParser) {
    const std::vector<json> answers = reference_answers();
    if (answers.empty()) {
        GTEST_SKIP() << "node is not installed";
    }
    ASSERT_EQ(answers.size(), cases.size());
    int accepted = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto ours = parse_web_url(cases[i]);
        const json mine = ours ? json(ours->href) : json(nullptr);
        EXPECT_EQ(mine, answers[i]) << "case " << json(cases[i]).dump();
        accepted += ours ? 1 : 0;
    }
    // The table exercises both sides.
    EXPECT_GT(accepted, 50);
    EXPECT_GT(static_cast<int>(cases.size()) - accepted, 50);
}

TEST(WebUrl, ThePartsOfAnAddress) {
    auto url = parse_web_url("HTTPS://u%3A:p@[::1]:8443/a/../b?q#f");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->username, "u%3A");
    EXPECT_EQ(url->password, "p");
    EXPECT_EQ(url->host, "[::1]");
    EXPECT_EQ(url->port, std::optional<std::uint16_t>(8443));
    EXPECT_EQ(url->path, "/b");
    EXPECT_EQ(url->query, std::optional<std::string>("q"));
    EXPECT_EQ(url->fragment, std::optional<std::string>("f"));
    EXPECT_EQ(url->href, "https://u%3A:p@[::1]:8443/b?q#f");

    // Bytes that are not UTF-8 (no page can send them) are refused.
    EXPECT_FALSE(parse_web_url("http://a/\xff"));
}

} // namespace
} // namespace kiv::commands
