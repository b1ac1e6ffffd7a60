// The hub probe: GET /health with the app's client (connect, request, read
// until the peer closes, parse the answer as JSON) against the least any
// client must do for the same answer (connect, send the same request, read
// until the peer closes), both on loopback.
//
// Twice: against the fake hub (tests/fakes), the way the hub thread meets
// the assistant, and against a server in this process that answers the
// fake hub's recorded bytes at once, which leaves only the two clients'
// own costs to compare.

#include <unistd.h>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>

#include "hub/http_client.h"
#include "platform/posix/spawn.h"
#include "platform/posix/unique_fd.h"

namespace {

namespace fs = std::filesystem;
namespace posix = kiv::platform::posix;
using posix::UniqueFd;

// Address and port are stored in network byte order, hence htonl and htons. Port 0 is a valid
// input: a bind to it lets the kernel pick the port.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

std::string health_request(std::uint16_t port) {
    // Byte for byte what get_hub_json sends.
    return "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
}

// Connect, send, read until the peer closes: the answer's bytes, or empty.
std::string bare_exchange(std::uint16_t port, const std::string& request) {
    // The socket belongs to this one exchange, so every call pays for a fresh connect, as the
    // "Connection: close" request implies.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in addr = loopback(port);
    // A short send counts as a failure, just like a refused connect. MSG_NOSIGNAL turns a peer
    // that has already closed into an error return instead of a SIGPIPE that would end the
    // benchmark.
    if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
        return {};
    }
    std::string answer;
    char buf[8192];
    ssize_t n;
    // recv gives 0 when the peer closes and -1 on an error, and both end the loop. Whatever
    // arrived before that is returned, so an empty result means that not a single byte came.
    while ((n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0) {
        answer.append(buf, static_cast<std::size_t>(n));
    }
    return answer;
}

// Binds to port 0 and reads the kernel's choice back with getsockname. The socket is only a probe
// and is never listened on; the number alone is returned, for the child to bind itself.
std::uint16_t free_port() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("no free port");
    }
    return ntohs(addr.sin_port);
}

// The fake assistant's hub in a checkout of its own under the temp folder.
class FakeHub {
public:
    FakeHub() {
        // mkdtemp replaces the six X characters in place, so this must be a writable array and not
        // a pointer to a literal.
        char dir_template[] = "/tmp/kiv-probe-bench-XXXXXX";
        if (::mkdtemp(dir_template) == nullptr) {
            throw std::runtime_error("no temp folder");
        }
        dir_ = dir_template;
        try {
            start();
        } catch (...) {
            // A destructor does not run for an object whose constructor threw, so the child and
            // the folder have to be cleaned up here before the exception goes on.
            stop();
            throw;
        }
    }
    ~FakeHub() { stop(); }
    std::uint16_t port() const { return port_; }

private:
    void stop() {
        // child_ is null when start() failed before the spawn. Otherwise the group is killed first
        // and then waited for, which reaps the child before its folder is removed.
        if (child_) {
            (void)child_->kill_group(SIGKILL);
            (void)child_->wait();
        }
        // The error_code overload reports a failed removal without throwing, which matters because
        // stop() also runs from the destructor and from a catch block.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    void start() {
        // The child's folders must exist before the spawn, since checkout is its working directory
        // and the place where "-m kiv_core" finds the copied package.
        fs::create_directories(dir_ / "checkout");
        fs::copy(fs::path(KIV_FAKES_DIR) / "kiv_core", dir_ / "checkout" / "kiv_core",
                 fs::copy_options::recursive);
        fs::create_directories(dir_ / "data");
        port_ = free_port();
        posix::SpawnOptions o;
        o.program = "/usr/bin/python3";
        o.args = {"-m", "kiv_core", "hub", "run"};
        o.cwd = dir_ / "checkout";
        o.env = {{"HOME", dir_.string()},
                 {"KIV_HOME", (dir_ / "checkout").string()},
                 {"KIV_DATA_DIR", (dir_ / "data").string()},
                 {"KIV_HUB_PORT", std::to_string(port_)},
                 {"PATH", "/usr/bin:/bin"}};
        // The child leads its own process group, so kill_group in stop() does not hit the
        // benchmark's own group.
        o.new_process_group = true;
        auto child = posix::spawn(o);
        if (!child) {
            throw std::runtime_error("the fake hub could not start: " + child.error());
        }
        // Stored before the wait below, so that a timeout there still leaves stop() a child to
        // kill.
        child_ = std::move(*child);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // A successful spawn does not mean the hub is listening yet. Each try makes a full
        // exchange; a refused connection gives an empty answer, followed by a 20 ms pause, until
        // bytes arrive or the 20 seconds are over.
        while (bare_exchange(port_, health_request(port_)).empty()) {
            if (std::chrono::steady_clock::now() > end) {
                throw std::runtime_error("the fake hub did not answer");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    fs::path dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<posix::Child> child_;
};

// Started on first use and shared by the benchmarks that follow. If the constructor throws, the
// static stays uninitialized and the next call tries again.
FakeHub& fake_hub() {
    static FakeHub hub;
    return hub;
}

// Answers every connection with the same bytes as soon as the request's
// head has arrived, then closes.
class CannedServer {
public:
    explicit CannedServer(std::string answer) : answer_(std::move(answer)) {
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr = loopback(0);
        socklen_t len = sizeof addr;
        if (!listener_ ||
            ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_.get(), 64) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("the canned server could not listen");
        }
        port_ = ntohs(addr.sin_port);
        // The thread starts last, once the socket listens and answer_ and port_ are set. serve()
        // only reads these members, so they need no lock.
        thread_ = std::thread([this] { serve(); });
    }
    ~CannedServer() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        // The shutdown above makes the blocked accept4 fail, which ends serve(). Without the join,
        // destroying a joinable std::thread would call std::terminate.
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    void serve() {
        while (true) {
            // Connections are served one after another, and others wait in the listen backlog of
            // 64. A failed accept ends the thread.
            UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn) {
                return;
            }
            std::string request;
            char buf[4096];
            ssize_t n;
            // The head may arrive in several pieces, so the blank line is searched for in all the
            // bytes gathered so far, not just in the last read.
            while (request.find("\r\n\r\n") == std::string::npos &&
                   (n = ::recv(conn.get(), buf, sizeof buf, 0)) > 0) {
                request.append(buf, static_cast<std::size_t>(n));
            }
            (void)::send(conn.get(), answer_.data(), answer_.size(), MSG_NOSIGNAL);
            ::shutdown(conn.get(), SHUT_WR);
        }
    }

    std::string answer_;
    UniqueFd listener_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

CannedServer& canned_server() {
    // The recording is a real exchange with the fake hub, so that hub is started even when only
    // the canned benchmarks run. It is also fully constructed first and thus destroyed after this
    // server.
    static CannedServer server(bare_exchange(fake_hub().port(), health_request(fake_hub().port())));
    return server;
}

enum class Peer { fake_hub, canned };

std::uint16_t port_of(Peer peer) {
    return peer == Peer::fake_hub ? fake_hub().port() : canned_server().port();
}

// The port, or none with the benchmark marked as failed.
std::optional<std::uint16_t> start_peer(benchmark::State& state, Peer peer) {
    // Either static may throw while it is being constructed. Caught here, the failure skips one
    // benchmark instead of ending the whole run.
    try {
        return port_of(peer);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return std::nullopt;
    }
}

void BM_ProbeHealth(benchmark::State& state, Peer peer) {
    // The peer is started before the timed loop, so launching Python and recording the answer do
    // not count.
    const auto port = start_peer(state, peer);
    if (!port) {
        return;
    }
    for (auto _ : state) {
        auto health = kiv::hub::get_hub_json(*port, "/health");
        if (!health) {
            state.SkipWithError("no /health answer");
            break;
        }
        benchmark::DoNotOptimize(health);
    }
}

void BM_BareSocketHealth(benchmark::State& state, Peer peer) {
    const auto port = start_peer(state, peer);
    if (!port) {
        return;
    }
    // Built once outside the loop, which leaves only the socket work and the gathering of the
    // answer to be timed.
    const std::string request = health_request(*port);
    for (auto _ : state) {
        std::string answer = bare_exchange(*port, request);
        if (answer.empty()) {
            state.SkipWithError("no answer");
            break;
        }
        benchmark::DoNotOptimize(answer);
    }
}

// The second argument becomes the name's suffix, as in BM_ProbeHealth/fake_hub; the third is the
// Peer that is passed on. Each client thus has one figure per peer.
BENCHMARK_CAPTURE(BM_ProbeHealth, fake_hub, Peer::fake_hub)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BareSocketHealth, fake_hub, Peer::fake_hub)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ProbeHealth, canned, Peer::canned)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BareSocketHealth, canned, Peer::canned)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
