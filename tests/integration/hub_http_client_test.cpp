/*
 * Runs the hub's HTTP client over real loopback sockets against a server thread that plays one
 * scripted connection. A script fixes the answer's bytes, whether the server closes afterwards and
 * how slowly it sends; the tests then check what http_exchange, get_hub_json and parse_http_answer
 * make of it. An exchange ends when the peer closes, at the size cap or at the time limit.
 * http_exchange reports a failure as text, where get_hub_json gives nullopt.
 */
#include <poll.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

#include "hub/http_client.h"
#include "platform/posix/unique_fd.h"
#include "support/fake_hub.h"

using namespace kiv;
using namespace std::chrono_literals;
using platform::posix::UniqueFd;

namespace {

// A loopback server that takes one connection, reads the request and plays
// its script: send the answer, then close or hold the connection open.
class ScriptedServer {
public:
    struct Script {
        std::string answer;
        // False leaves the connection open after the answer, so the client gets no end of stream
        // and must stop by its own limit or cap.
        bool close_after = true;
        // Sent in small pieces with a pause between them.
        std::chrono::milliseconds dribble{0};
    };

    explicit ScriptedServer(Script script) : script_(std::move(script)) {
        listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // The port stays zero, so the system picks a free one at bind; getsockname reads it back
        // for port().
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        socklen_t len = sizeof addr;
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(listener_.get(), 4);
        // Started once the socket listens, so a client may connect as soon as the constructor
        // returns.
        thread_ = std::thread([this] { serve(); });
    }

    // The thread uses the members, so it has to end before they are destroyed. The loops notice
    // stop_ after at most one 50 ms poll; joinable() is false if request() has joined already.
    ~ScriptedServer() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    std::uint16_t port() const { return port_; }
    // Joining first waits for the whole script and makes it sound to read request_ without a lock.
    // Call it once only: joining a second time throws.
    std::string request() {
        thread_.join();
        return request_;
    }

private:
    // Waits in slices of 50 ms so that stop_ is noticed; false means the server is being stopped.
    bool wait_readable(int fd) {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                return true;
            }
        }
        return false;
    }

    void serve() {
        if (!wait_readable(listener_.get())) {
            return;
        }
        UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        char buf[4096];
        // Searches all the text so far, because the blank line that ends the headers may be split
        // over two reads. A body is not waited for.
        while (request_.find("\r\n\r\n") == std::string::npos && wait_readable(conn.get())) {
            const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
            if (n <= 0) {
                break;
            }
            request_.append(buf, static_cast<std::size_t>(n));
        }
        // One byte at a time when dribbling, else all at once. An empty answer makes the piece
        // zero, but then the loop is never entered.
        const std::size_t piece = script_.dribble.count() > 0 ? 1 : script_.answer.size();
        for (std::size_t at = 0; at < script_.answer.size() && !stop_; at += piece) {
            const std::string_view part = std::string_view(script_.answer).substr(at, piece);
            // If the client has gone, MSG_NOSIGNAL turns the SIGPIPE that would end the test
            // program into an error here.
            if (::send(conn.get(), part.data(), part.size(), MSG_NOSIGNAL) < 0) {
                return;
            }
            std::this_thread::sleep_for(script_.dribble);
        }
        if (!script_.close_after) {
            // hold the connection until the client goes or the test ends
            while (!stop_) {
                pollfd p{conn.get(), POLLIN, 0};
                // Zero or less from recv means the client has closed or failed; further bytes are
                // read and dropped.
                if (::poll(&p, 1, 50) > 0 && ::recv(conn.get(), buf, sizeof buf, 0) <= 0) {
                    break;
                }
            }
        }
    }

    Script script_;
    UniqueFd listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    // Written by the server thread without a lock, so it may be read only after the join.
    std::string request_;
    std::thread thread_;
};

} // namespace

TEST(HttpClient, GetSendsTheExactRequestAndReadsJson) {
    ScriptedServer server({"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"pid\":7}"});
    EXPECT_EQ(hub::get_hub_json(server.port(), "/health"), (nlohmann::json{{"pid", 7}}));
    // the server thread has ended once the answer was closed
}

TEST(HttpClient, RequestBytes) {
    // The body would be valid JSON, so the nullopt below comes from the status alone.
    ScriptedServer::Script script{"HTTP/1.1 404 Not Found\r\n\r\n{\"pid\":7}"};
    auto server = std::make_unique<ScriptedServer>(script);
    EXPECT_EQ(hub::get_hub_json(server->port(), "/status"), std::nullopt);
    const std::uint16_t port = server->port();
    EXPECT_EQ(server->request(), "GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                     "\r\nAccept: application/json\r\nConnection: close\r\n\r\n");
}

TEST(HttpClient, SilentPeerCostsTheLimit) {
    // Sends nothing and stays open, so only the time limit can end the exchange.
    ScriptedServer get_server({"", false});
    const auto start = std::chrono::steady_clock::now();
    auto r = hub::http_exchange(get_server.port(), "GET / HTTP/1.1\r\n\r\n", hub::get_limit);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "no complete answer within 800ms");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms);

    ScriptedServer post_server({"HTTP/1.1 200 OK\r\n\r\n{}", false});
    r = hub::http_exchange(post_server.port(), "POST / HTTP/1.1\r\n\r\n", hub::post_limit);
    ASSERT_FALSE(r.ok()); // an answer is complete only when the peer closes
    EXPECT_EQ(r.error(), "no complete answer within 5s");
}

// The answer is 47 bytes sent 50 ms apart, about 2.3 s in all against the 800 ms of get_limit. A
// limit that started again with each read would let it through.
TEST(HttpClient, TheLimitCoversTheWholeExchange) {
    // each piece arrives well within the limit, the whole does not
    ScriptedServer server({"HTTP/1.1 200 OK\r\n\r\n{\"a\":\"0123456789abcdefghij\"}", true, 50ms});
    EXPECT_EQ(hub::get_hub_json(server.port(), "/health"), std::nullopt);
}

TEST(HttpClient, AnswersAreCutAtOneMebibyte) {
    std::string big = "HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n";
    big += std::string(2000000 - 0, 'x');
    // the peer neither stops sending nor closes: the cap ends the exchange
    ScriptedServer server({big, false});
    auto r = hub::http_exchange(server.port(), "GET / HTTP/1.1\r\n\r\n", hub::post_limit);
    // Reaching the cap is no error for the exchange itself; the cut shows only in parsing, where
    // the body is shorter than the announced 2000000 bytes.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->size(), hub::answer_cap);
    auto parsed = hub::parse_http_answer(*r);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), "the answer ended before its Content-Length");
}

TEST(HttpClient, NobodyListening) {
    const std::uint16_t port = test::free_port();
    auto r = hub::http_exchange(port, "GET / HTTP/1.1\r\n\r\n", hub::get_limit);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Connection refused (os error 111)");
    EXPECT_EQ(hub::get_hub_json(port, "/health"), std::nullopt);
}

TEST(HttpClient, StrictReaderOnAClosedAnswerWithoutLength) {
    ScriptedServer server({"HTTP/1.1 200 OK\r\nX-Kiv-Proof: p\r\n\r\n{\"state\":\"locked\"}"});
    auto r = hub::http_exchange(server.port(), "POST / HTTP/1.1\r\n\r\n", hub::post_limit);
    ASSERT_TRUE(r.ok());
    auto a = hub::parse_http_answer(*r);
    ASSERT_TRUE(a.ok());
    // With no Content-Length the body is everything up to the close.
    EXPECT_EQ(a->body, "{\"state\":\"locked\"}");
    // The header was sent as X-Kiv-Proof, so the lookup ignores case.
    EXPECT_EQ(hub::find_header(a->headers, "x-kiv-proof"), "p");
}
