#pragma once

// A Unix socket that accepts every connection and never says a word: a
// system bus, or a running app's instance socket, that has stopped
// answering.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/local_socket.h"
#include "platform/posix/unique_fd.h"

namespace kiv::test {

class SilentSocket {
public:
    explicit SilentSocket(std::filesystem::path path) : path_(std::move(path)) {
        int wake[2];
        if (::pipe2(wake, O_CLOEXEC) != 0) {
            return;
        }
        wake_read_.reset(wake[0]);
        wake_write_.reset(wake[1]);
        auto listener = platform::posix::listen_local(path_);
        if (!listener) {
            return;
        }
        listener_ = std::move(*listener);
        thread_ = std::thread([this] {
            while (true) {
                auto connection = platform::posix::accept_local(listener_.get(), wake_read_.get());
                if (!connection || !*connection) {
                    return;
                }
                std::lock_guard lock(mutex_);
                held_.push_back(std::move(*connection));
                accepted_.fetch_add(1);
            }
        });
    }
    ~SilentSocket() {
        if (thread_.joinable()) {
            char byte = 1;
            (void)!::write(wake_write_.get(), &byte, 1);
            thread_.join();
        }
    }
    SilentSocket(const SilentSocket&) = delete;
    SilentSocket& operator=(const SilentSocket&) = delete;

    bool listening() const { return thread_.joinable(); }
    const std::filesystem::path& path() const { return path_; }
    // The D-Bus address of the socket.
    std::string bus_address() const { return "unix:path=" + path_.string(); }
    // Connections taken so far (all still open).
    int accepted() const { return accepted_.load(); }

private:
    std::filesystem::path path_;
    platform::posix::UniqueFd wake_read_;
    platform::posix::UniqueFd wake_write_;
    platform::posix::UniqueFd listener_;
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::vector<platform::posix::UniqueFd> held_;
    std::thread thread_;
};

} // namespace kiv::test
