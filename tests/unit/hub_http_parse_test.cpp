/*
 * Feeds raw response bytes to the two readers of HTTP answers. The strict one, parse_http_answer,
 * returns status, headers and body or names the first problem it meets; the lenient one,
 * read_json_answer, returns a JSON value or nothing. The tables show where the two differ, and a
 * shared plain answer shows where they agree. The last test covers the short text form of the time
 * limits.
 */
#include <gtest/gtest.h>

#include "hub/http_client.h"

using namespace kiv::hub;
using namespace std::chrono_literals;

namespace {

// One row for the strict reader. When an error is expected, status and body are not compared, so
// those rows leave them at 0 and "".
struct StrictCase {
    std::string name;
    std::string bytes;
    std::string error; // empty: parses
    std::uint16_t status = 0;
    std::string body;
};

} // namespace

// Several rows hold two problems or two candidates to fix which one counts. A bad length next to a
// Transfer-Encoding reports the encoding, and with lengths 1 and then 2 the body "{}" is cut to
// "{". The number reader accepts a leading plus, but 70000 does not fit the 16-bit status (at most
// 65535) and counts as no status line. The head must be UTF-8, whereas the body may hold any
// bytes.
TEST(HttpAnswerStrict, Table) {
    const StrictCase cases[] = {
        {"no length, closed by peer",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"a\":1}", "", 200,
         "{\"a\":1}"},
        {"plus sign in the status", "HTTP/1.1 +200 OK\r\n\r\n", "", 200, ""},
        {"no status number", "HTTP/1.1 OK\r\n\r\n", "no HTTP status line", 0, ""},
        {"status above 16 bits", "HTTP/1.1 70000 OK\r\n\r\n", "no HTTP status line", 0, ""},
        {"not HTTP", "HTTX/1.1 200 OK\r\n\r\n", "no HTTP status line", 0, ""},
        {"status line too short", "HTTP/\r\n\r\n", "no HTTP status line", 0, ""},
        {"no blank line", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n{}", "incomplete HTTP response",
         0, ""},
        {"bare line feeds only", "HTTP/1.1 200 OK\n\n{}", "incomplete HTTP response", 0, ""},
        {"head not UTF-8", "HTTP/1.1 200 OK\r\nX: \xff\r\n\r\n", "HTTP head is not UTF-8", 0, ""},
        {"body may be any bytes", "HTTP/1.1 200 OK\r\n\r\n\xff\xfe", "", 200, "\xff\xfe"},
        {"header without colon", "HTTP/1.1 200 OK\r\nBroken header\r\n\r\n",
         "malformed HTTP header", 0, ""},
        {"chunked", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         "unexpected Transfer-Encoding in the answer", 0, ""},
        {"encoding checked before length",
         "HTTP/1.1 200 OK\r\nContent-Length: x\r\nTransfer-Encoding: gzip\r\n\r\n",
         "unexpected Transfer-Encoding in the answer", 0, ""},
        {"length cuts the body", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}extra", "", 200,
         "{}"},
        {"length with plus", "HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\n{}", "", 200, "{}"},
        {"first length counts",
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n{}", "", 200, "{"},
        {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{",
         "the answer ended before its Content-Length", 0, ""},
        {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: two\r\n\r\n{}", "bad Content-Length", 0,
         ""},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n{}", "bad Content-Length",
         0, ""},
        {"blank length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n{}", "bad Content-Length", 0,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = parse_http_answer(c.bytes);
        if (!c.error.empty()) {
            ASSERT_FALSE(a.ok());
            EXPECT_EQ(a.error(), c.error);
            // A failed answer has no value, so the comparisons below must not be reached.
            continue;
        }
        ASSERT_TRUE(a.ok()) << a.error();
        EXPECT_EQ(a->status, c.status);
        EXPECT_EQ(a->body, c.body);
    }
}

// Repeated names stay separate entries, which is why four headers are expected. "Time: 12:30" must
// be split at its first colon or the value would lose its hour.
TEST(HttpAnswerStrict, HeadersInOrderTrimmed) {
    auto a = parse_http_answer(
        "HTTP/1.1 403 Forbidden\r\nX-Kiv-Proof:  abc \r\nEmpty:\r\nx-kiv-proof: second\r\n"
        "Time: 12:30\r\n\r\n");
    ASSERT_TRUE(a.ok());
    ASSERT_EQ(a->headers.size(), 4u);
    EXPECT_EQ(a->headers[0], (std::pair<std::string, std::string>{"X-Kiv-Proof", "abc"}));
    EXPECT_EQ(a->headers[1], (std::pair<std::string, std::string>{"Empty", ""}));
    EXPECT_EQ(a->headers[3], (std::pair<std::string, std::string>{"Time", "12:30"}));
    // The lookup ignores letter case and returns the first match, "abc" rather than "second".
    EXPECT_EQ(find_header(a->headers, "x-KIV-proof"), "abc");
    // A header that is present but empty gives "", which callers can tell from a missing one.
    EXPECT_EQ(find_header(a->headers, "Empty"), "");
    EXPECT_EQ(find_header(a->headers, "Missing"), std::nullopt);
}

// Any kind of failure ends as std::nullopt, with no reason given. A 404 yields nothing even when
// its body is good JSON, and an empty body is not read as null. Chunked framing is not unpacked,
// so the "{}" inside it is not found.
TEST(HttpAnswerLenient, Table) {
    const std::pair<std::string, std::optional<nlohmann::json>> cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n{\"pid\":42}", nlohmann::json{{"pid", 42}}},
        {"HTTP/1.1 +200 OK\r\n\r\n[1]", nlohmann::json::array({1})},
        // the protocol name and the length are not looked at
        {"SPDY 200\r\nContent-Length: 1\r\n\r\n {\"a\":true} ", nlohmann::json{{"a", true}}},
        {"HTTP/1.1 200 OK\r\n\r\n", std::nullopt},
        {"HTTP/1.1 404 Not Found\r\n\r\n{\"pid\":1}", std::nullopt},
        {"HTTP/1.1 OK\r\n\r\n{}", std::nullopt},
        {"HTTP/1.1 200 OK\r\n\r\nnot json", std::nullopt},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", std::nullopt},
        {"HTTP/1.1 200 OK\r\n{}", std::nullopt},
    };
    // The raw bytes are printed on a mismatch because these rows have no names.
    for (const auto& [bytes, value] : cases) {
        EXPECT_EQ(read_json_answer(bytes), value) << bytes;
    }
}

TEST(HttpAnswer, StrictAndLenientAgreeOnAPlainAnswer) {
    const std::string bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"ok\":1}";
    ASSERT_TRUE(parse_http_answer(bytes).ok());
    EXPECT_EQ(parse_http_answer(bytes)->body, "{\"ok\":1}");
    EXPECT_EQ(read_json_answer(bytes), (nlohmann::json{{"ok", 1}}));
}

// Durations below a second are written in milliseconds and whole seconds in seconds. The first two
// lines also pin the limits themselves, so changing a limit means changing this test.
TEST(HttpLimits, CompactText) {
    EXPECT_EQ(compact_duration(get_limit), "800ms");
    EXPECT_EQ(compact_duration(post_limit), "5s");
    EXPECT_EQ(compact_duration(20s), "20s");
}
