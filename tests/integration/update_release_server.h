#pragma once

// A download site on the loopback host for update tests: plain HTTP/1.1,
// one answer per connection, answers set per path. An answer can be cut
// short (the announced length never arrives) or held until the test lets
// it go.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kiv::update_test {

class ReleaseServer {
public:
    ReleaseServer();
    ~ReleaseServer();
    ReleaseServer(const ReleaseServer&) = delete;
    ReleaseServer& operator=(const ReleaseServer&) = delete;

    std::string url(const std::string& path) const;

    void serve(const std::string& path, int status, std::string body);
    // Announces the whole body, sends `sent` bytes of it and closes.
    void serve_cut(const std::string& path, std::string body, std::size_t sent);
    // Announces the whole body and sends `chunk` bytes of it every
    // `interval` until it is all out or the client goes.
    void serve_trickle(const std::string& path, std::string body, std::size_t chunk,
                       std::chrono::milliseconds interval);
    // Answers to `path` wait until release().
    void hold(const std::string& path);
    void release();

    // Requests for `path` so far (counted when they arrive).
    int hits(const std::string& path) const;

private:
    struct Answer {
        int status = 200;
        std::string body;
        std::optional<std::size_t> cut_at;
        std::size_t chunk = 0;
        std::chrono::milliseconds interval{0};
    };

    void accept_loop();
    void answer(int fd);

    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    int port_ = 0;
    std::thread acceptor_;

    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool stopping_ = false;
    std::optional<std::string> held_;
    std::map<std::string, Answer> answers_;
    std::map<std::string, int> hits_;
    std::vector<std::thread> connections_;
};

} // namespace kiv::update_test
