#pragma once

// Runs kiv-testhost as a child process in a temporary world (home, app data
// folder, runtime and XDG folders) and talks its line protocol.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/spawn.h"
#include "support/fake_hub.h"
#include "support/temp_dir.h"

namespace kiv::startup_test {

namespace fs = std::filesystem;
namespace posix = platform::posix;

class TestHost {
public:
    struct World {
        fs::path home;
        fs::path app_home;
        fs::path runtime;
        fs::path xdg;
        // More variables for the host (a system bus of the test's, say).
        std::map<std::string, std::string> env;
        // The single-instance folder, in `runtime`.
        std::string instance = "instance";
    };

    explicit TestHost(const World& world, std::vector<std::string> extra_args = {}) {
        posix::SpawnOptions o;
        o.program = KIV_TESTHOST;
        o.args = {"--instance-dir", (world.runtime / world.instance).string()};
        o.args.insert(o.args.end(), extra_args.begin(), extra_args.end());
        o.env = {
            {"HOME", world.home.string()},
            {"KIV_APP_HOME", world.app_home.string()},
            {"XDG_RUNTIME_DIR", world.runtime.string()},
            {"XDG_DATA_HOME", (world.xdg / "data").string()},
            {"XDG_STATE_HOME", (world.xdg / "state").string()},
            {"XDG_CONFIG_HOME", (world.xdg / "config").string()},
            {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        };
        o.env.insert(world.env.begin(), world.env.end());
        // A sanitizer build's host reports under the test's own options
        // (ThreadSanitizer's suppressions for GLib's uninstrumented locks).
        for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) {
                o.env.emplace(name, value);
            }
        }
        o.in = posix::Stdio::piped();
        o.out = posix::Stdio::piped();
        o.err = posix::Stdio::inherited();
        auto child = posix::spawn(o);
        if (!child) {
            throw std::runtime_error("kiv-testhost could not start: " + child.error());
        }
        child_ = std::move(*child);
        in_ = child_->take_stdin();
        out_ = child_->take_stdout();
        reader_ = std::thread([this] { read_lines(); });
    }

    ~TestHost() {
        in_.reset();
        if (!child_->collected_status()) {
            (void)child_->kill(SIGKILL);
            (void)child_->wait();
        }
        reader_.join();
    }

    pid_t pid() const { return child_->pid(); }

    // The "ready" line's object, or none when the host ended or took too
    // long.
    std::optional<nlohmann::json> ready(std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::optional<std::string> line = next_line("ready ", limit);
        if (!line) {
            return std::nullopt;
        }
        return nlohmann::json::parse(line->substr(6));
    }

    // Sends one request and returns its answer line ("ok ..." or "err ...").
    std::string request(const std::string& line,
                        std::chrono::seconds limit = std::chrono::seconds(30)) {
        send(line);
        std::optional<std::string> answer = next_answer(limit);
        return answer ? *answer : "no answer";
    }

    // The JSON of an "ok" answer; fails the test otherwise.
    nlohmann::json ok(const std::string& line) {
        const std::string answer = request(line);
        if (answer.rfind("ok ", 0) != 0) {
            ADD_FAILURE() << line << " -> " << answer;
            return nullptr;
        }
        return nlohmann::json::parse(answer.substr(3));
    }

    void send(const std::string& line) {
        const std::string text = line + "\n";
        (void)!::write(in_.get(), text.data(), text.size());
    }
    void close_input() { in_.reset(); }
    void signal(int signal) { (void)child_->kill(signal); }

    // The exit code once the host has ended within `limit`; none if it
    // runs on or died of a signal.
    std::optional<int> wait_exit(std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto status = child_->try_wait();
            if (status && *status) {
                return posix::exit_code_of(**status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

    // Every line the host wrote so far that starts with `prefix`.
    std::vector<std::string> lines_starting(const std::string& prefix) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const std::string& l : all_) {
            if (l.rfind(prefix, 0) == 0) {
                out.push_back(l);
            }
        }
        return out;
    }

private:
    void read_lines() {
        std::string pending;
        char buffer[4096];
        while (true) {
            const ssize_t n = ::read(out_.get(), buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::lock_guard lock(mutex_);
                lines_.push_back(pending.substr(0, nl));
                all_.push_back(lines_.back());
                pending.erase(0, nl + 1);
                changed_.notify_all();
            }
        }
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    // The next unread line that `wanted` accepts; unread lines before it
    // are dropped.
    template <class Wanted>
    std::optional<std::string> next_matching(Wanted wanted, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        const auto end = std::chrono::steady_clock::now() + limit;
        while (true) {
            while (!lines_.empty()) {
                std::string line = std::move(lines_.front());
                lines_.pop_front();
                if (wanted(line)) {
                    return line;
                }
            }
            if (ended_ ||
                !changed_.wait_until(lock, end, [&] { return !lines_.empty() || ended_; })) {
                if (lines_.empty()) {
                    return std::nullopt;
                }
            }
        }
    }

    std::optional<std::string> next_line(const std::string& prefix, std::chrono::seconds limit) {
        return next_matching([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, limit);
    }

    std::optional<std::string> next_answer(std::chrono::seconds limit) {
        return next_matching(
            [](const std::string& l) { return l.rfind("ok ", 0) == 0 || l.rfind("err ", 0) == 0; },
            limit);
    }

    std::unique_ptr<posix::Child> child_;
    posix::UniqueFd in_;
    posix::UniqueFd out_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> lines_;
    std::vector<std::string> all_;
    bool ended_ = false;
};

} // namespace kiv::startup_test
