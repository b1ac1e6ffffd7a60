/*
 * Talks HTTP/1.1 to a port on the loopback address over a non-blocking socket and reads the
 * answers. http_exchange moves raw bytes only: it connects, sends, and collects until the peer
 * closes or the size cap is reached, and knows nothing of status or headers. Its result then goes
 * to one of two readers. read_json_answer turns every defect into an empty result, while
 * parse_http_answer names the defect and hands back status, headers and body.
 */
#include "hub/http_client.h"

#include <poll.h>

#include <arpa/inet.h>
#include <cerrno>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/json_depth.h"
#include "base/text.h"
#include "base/utf8.h"
#include "hub/decimal.h"
#include "platform/posix/files.h"
#include "platform/posix/unique_fd.h"

namespace kiv::hub {

namespace {

using SteadyClock = std::chrono::steady_clock;
using platform::posix::os_error;
using platform::posix::UniqueFd;

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The second word of a line, words separated by white space.
std::string_view second_word(std::string_view line) {
    // `index` counts the words already passed, so "HTTP/1.1 200 OK" yields "200". A line with
    // fewer than two words yields an empty view.
    int index = 0;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_ascii_space(line[i])) {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && !is_ascii_space(line[i])) {
            ++i;
        }
        if (i > start) {
            if (index == 1) {
                return line.substr(start, i - start);
            }
            ++index;
        }
    }
    return {};
}

std::optional<std::uint16_t> read_status_code(std::string_view word) {
    // 65535 is the largest value the return type holds, which is why it is the bound for the cast
    // below.
    if (auto v = parse_decimal(word, 65535)) {
        return static_cast<std::uint16_t>(*v);
    }
    return std::nullopt;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only the ASCII letters A to Z are folded, by adding 32 ('A' is 65, 'a' is 97); other
        // bytes must match exactly, whatever the locale.
        auto lower = [](char c) {
            return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Waits for `events` on the socket until the deadline; false when it
// passed first.
bool wait_for(int fd, short events, SteadyClock::time_point deadline) {
    while (true) {
        // The time left is worked out anew on each round, so a signal that interrupts the wait
        // cannot extend the deadline. A poll that times out also comes back here and leaves
        // through this check.
        const auto left = deadline - SteadyClock::now();
        if (left <= SteadyClock::duration::zero()) {
            return false;
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        // Whole seconds and the remainder go in separately: 800 ms becomes 0 s and 800000000 ns.
        timespec ts{static_cast<std::time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        pollfd p{fd, events, 0};
        const int r = ::ppoll(&p, 1, &ts, nullptr);
        if (r > 0) {
            return true;
        }
        if (r < 0 && errno != EINTR) {
            return true; // the next call on the socket reports the error
        }
    }
}

} // namespace

std::string compact_duration(std::chrono::nanoseconds d) {
    using namespace std::chrono;
    // The largest unit that divides the duration evenly wins, so nothing is rounded: 5 s gives
    // "5s", 1500 ms gives "1500ms".
    if (d % seconds(1) == nanoseconds::zero()) {
        return std::to_string(duration_cast<seconds>(d).count()) + "s";
    }
    if (d % milliseconds(1) == nanoseconds::zero()) {
        return std::to_string(duration_cast<milliseconds>(d).count()) + "ms";
    }
    return std::to_string(d.count()) + "ns";
}

base::Result<std::string> http_exchange(std::uint16_t port, std::string_view request,
                                        std::chrono::nanoseconds limit) {
    // Taken before connecting, so the time spent on the connection is deducted from what sending
    // and receiving may use.
    const auto deadline = SteadyClock::now() + limit;
    const std::string too_late = "no complete answer within " + compact_duration(limit);

    UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock) {
        return base::fail(os_error(errno));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // On a non-blocking socket EINPROGRESS means the attempt goes on in the background, and
        // after EINTR it does too. Both are waited for; calling connect again would be wrong.
        if (errno != EINPROGRESS && errno != EINTR) {
            return base::fail(os_error(errno));
        }
        // The connection attempt has the whole limit of its own.
        if (!wait_for(sock.get(), POLLOUT, SteadyClock::now() + limit)) {
            return base::fail(os_error(ETIMEDOUT));
        }
        // Writable only means that the attempt has ended. SO_ERROR tells how: 0 for connected,
        // otherwise the error code, for example ECONNREFUSED.
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
            return base::fail(os_error(errno));
        }
        if (err != 0) {
            return base::fail(os_error(err));
        }
    }
    if (SteadyClock::now() >= deadline) {
        return base::fail(too_late);
    }

    std::size_t sent = 0;
    while (sent < request.size()) {
        // send may accept only part of the request, so `sent` marks where the next round resumes.
        // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error instead of a
        // SIGPIPE that could end the process.
        const ssize_t n =
            ::send(sock.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_for(sock.get(), POLLOUT, deadline)) {
                return base::fail(too_late);
            }
            continue;
        }
        return base::fail(os_error(errno));
    }

    std::string answer;
    char buf[read_piece];
    while (answer.size() < answer_cap) {
        if (SteadyClock::now() >= deadline || !wait_for(sock.get(), POLLIN, deadline)) {
            return base::fail(too_late);
        }
        // The last piece shrinks to the room left, so the answer never grows past the cap.
        // Reaching the cap ends the loop like a close does, and the cut answer is returned as a
        // success.
        const std::size_t want = std::min(read_piece, answer_cap - answer.size());
        const ssize_t n = ::recv(sock.get(), buf, want, 0);
        if (n > 0) {
            answer.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        // Zero bytes means the peer has closed its side, which is the normal end here: the length
        // headers are not looked at. A peer that keeps the connection open therefore runs into the
        // deadline.
        if (n == 0) {
            break;
        }
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
            continue;
        }
        return base::fail(os_error(errno));
    }
    return answer;
}

std::optional<nlohmann::json> read_json_answer(std::string_view bytes) {
    // Invalid UTF-8 is replaced first, which can change the length; all offsets below refer to
    // `text`, not to `bytes`.
    const std::string text = base::utf8_lossy(bytes);
    const std::size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) {
        return std::nullopt;
    }
    std::string_view head = std::string_view(text).substr(0, end);
    std::string_view first = head.substr(0, head.find('\n'));
    if (!first.empty() && first.back() == '\r') {
        first.remove_suffix(1);
    }
    const auto status = read_status_code(second_word(first));
    // Exactly 200 is needed; another success such as 204 gives nothing.
    if (!status || *status != 200) {
        return std::nullopt;
    }
    // Deeper nesting than any answer of the hub would overflow the stack
    // where the snapshot copies and writes the value.
    if (!base::json_depth_within(std::string_view(text).substr(end + 4))) {
        return std::nullopt;
    }
    // The last argument turns exceptions off, so malformed JSON comes back as a discarded value.
    // All text after the blank line is parsed, whatever Content-Length says.
    nlohmann::json value = nlohmann::json::parse(text.begin() + static_cast<long>(end + 4),
                                                 text.end(), nullptr, false);
    if (value.is_discarded()) {
        return std::nullopt;
    }
    return value;
}

std::optional<nlohmann::json> get_hub_json(std::uint16_t port, std::string_view path) {
    std::string request = "GET ";
    request += path;
    // "Connection: close" asks the peer to close after answering, which is what ends the read in
    // http_exchange.
    request += " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
    auto answer = http_exchange(port, request, get_limit);
    if (!answer) {
        return std::nullopt;
    }
    return read_json_answer(*answer);
}

base::Result<HttpAnswer> parse_http_answer(std::string_view bytes) {
    const std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        return base::fail("incomplete HTTP response");
    }
    const std::string_view head = bytes.substr(0, end);
    if (!base::is_valid_utf8(head)) {
        return base::fail("HTTP head is not UTF-8");
    }
    std::vector<std::string_view> lines;
    // Runs at least once, so `lines` has a first element even for an empty head. The blank line
    // was cut off above, so the last header has no CRLF and ends the loop.
    for (std::size_t start = 0;;) {
        const std::size_t crlf = head.find("\r\n", start);
        lines.push_back(head.substr(start, crlf == std::string_view::npos ? std::string_view::npos
                                                                          : crlf - start));
        if (crlf == std::string_view::npos) {
            break;
        }
        start = crlf + 2;
    }
    HttpAnswer answer;
    const std::string_view status_line = lines.front();
    std::optional<std::uint16_t> status;
    if (status_line.size() > 4 && status_line.starts_with("HTTP/")) {
        status = read_status_code(second_word(status_line));
    }
    if (!status) {
        return base::fail("no HTTP status line");
    }
    answer.status = *status;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) {
            return base::fail("malformed HTTP header");
        }
        answer.headers.emplace_back(std::string(base::trim(lines[i].substr(0, colon))),
                                    std::string(base::trim(lines[i].substr(colon + 1))));
    }
    std::string_view body = bytes.substr(end + 4);
    // The body is taken as it stands, so with chunked coding the chunk sizes would end up in it;
    // such an answer is refused.
    if (find_header(answer.headers, "Transfer-Encoding")) {
        return base::fail("unexpected Transfer-Encoding in the answer");
    }
    if (auto length = find_header(answer.headers, "Content-Length")) {
        const auto n = parse_decimal(*length, UINT64_MAX);
        if (!n) {
            return base::fail("bad Content-Length");
        }
        // Compared before the cast: past this check the length is at most body.size() and fits
        // std::size_t. Bytes beyond the stated length are dropped; without the header the body is
        // everything up to the close.
        if (body.size() < *n) {
            return base::fail("the answer ended before its Content-Length");
        }
        body = body.substr(0, static_cast<std::size_t>(*n));
    }
    answer.body = std::string(body);
    return answer;
}

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    // With duplicate names the first one received wins.
    for (const auto& [n, v] : headers) {
        if (equals_ignoring_case(n, name)) {
            return v;
        }
    }
    return std::nullopt;
}

} // namespace kiv::hub
