/*
 * Answers HTTP requests on a loopback port from a table of prepared replies, so a test can steer
 * what a download client sees. One thread accepts connections and starts a further thread for
 * each, which reads the request, counts it, waits while its path is held and then sends the reply
 * whole, cut or in pieces. The table, the hit counts, the held path and the stop flag share one
 * mutex, and one condition variable wakes both held and trickling replies.
 */
#include "integration/update_release_server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>

namespace kiv::update_test {

namespace {

// False once the client is gone.
bool send_all(int fd, const std::string& bytes) {
    // send() may take fewer bytes than offered, so the loop goes on from `done`. MSG_NOSIGNAL
    // makes a closed connection an error return instead of a SIGPIPE that would end the test
    // process.
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

ReleaseServer::ReleaseServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname() below reads the choice back for
    // url().
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        throw std::runtime_error("the release server could not listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The flag and the notification end held and trickling replies, and the byte in the pipe ends the
// poll in accept_loop(). The acceptor is joined first: after that connections_ can no longer grow
// and is walked without the mutex.
ReleaseServer::~ReleaseServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    released_.notify_all();
    (void)::write(stop_pipe_[1], "x", 1);
    acceptor_.join();
    for (std::thread& t : connections_) {
        t.join();
    }
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
}

std::string ReleaseServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void ReleaseServer::serve(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mutex_);
    answers_[path] = Answer{status, std::move(body), std::nullopt};
}

void ReleaseServer::serve_cut(const std::string& path, std::string body, std::size_t sent) {
    std::lock_guard lock(mutex_);
    // The body is kept whole because answer() announces its full size: with ten bytes and `sent`
    // 4, the client is promised 10 and gets 4.
    answers_[path] = Answer{200, std::move(body), sent};
}

void ReleaseServer::serve_trickle(const std::string& path, std::string body, std::size_t chunk,
                                  std::chrono::milliseconds interval) {
    std::lock_guard lock(mutex_);
    answers_[path] = Answer{200, std::move(body), std::nullopt, chunk, interval};
}

void ReleaseServer::hold(const std::string& path) {
    std::lock_guard lock(mutex_);
    // One path is held at a time; a second call replaces the first.
    held_ = path;
}

void ReleaseServer::release() {
    {
        std::lock_guard lock(mutex_);
        held_.reset();
    }
    released_.notify_all();
}

int ReleaseServer::hits(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
}

void ReleaseServer::accept_loop() {
    while (true) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            continue;
        }
        if (fds[1].revents != 0) {
            return;
        }
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // The new thread needs this same mutex in answer(), so it cannot get past its hit count
        // before it is stored in connections_.
        std::lock_guard lock(mutex_);
        connections_.emplace_back([this, fd] {
            answer(fd);
            ::close(fd);
        });
    }
}

void ReleaseServer::answer(int fd) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return;
        }
        request.append(buffer, static_cast<std::size_t>(n));
    }
    // "GET <path> HTTP/1.1"
    const std::size_t first = request.find(' ');
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives the two characters "/a".
    const std::size_t second = request.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
        return;
    }
    const std::string path = request.substr(first + 1, second - first - 1);

    Answer a{404, "not found", std::nullopt};
    {
        std::unique_lock lock(mutex_);
        // Counted before the wait, so a test can see through hits() that a held request has
        // arrived. The answer is looked up after the wait, so one set during the hold still
        // applies.
        ++hits_[path];
        released_.wait(lock, [&] { return stopping_ || held_ != path; });
        if (stopping_) {
            return;
        }
        if (auto it = answers_.find(path); it != answers_.end()) {
            a = it->second;
        }
    }
    std::string head = "HTTP/1.1 " + std::to_string(a.status) +
                       " X\r\nContent-Length: " + std::to_string(a.body.size()) +
                       "\r\nConnection: close\r\n\r\n";
    if (a.chunk == 0) {
        send_all(fd, head + (a.cut_at ? a.body.substr(0, *a.cut_at) : a.body));
        ::shutdown(fd, SHUT_WR);
        return;
    }
    if (!send_all(fd, head)) {
        return;
    }
    // The interval passes before each piece, the first included: ten bytes in chunks of 4 go out
    // as 4, 4 and 2 after three waits. The mutex is free again while sending.
    for (std::size_t at = 0; at < a.body.size(); at += a.chunk) {
        {
            std::unique_lock lock(mutex_);
            if (released_.wait_for(lock, a.interval, [&] { return stopping_; })) {
                return;
            }
        }
        if (!send_all(fd, a.body.substr(at, a.chunk))) {
            return;
        }
    }
    ::shutdown(fd, SHUT_WR);
}

} // namespace kiv::update_test
