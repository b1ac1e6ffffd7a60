#include "platform/single_instance.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sys/file.h>

#include "platform/posix/files.h"
#include "platform/posix/local_socket.h"
#include "platform/posix/self_exec.h"
#include "platform/posix/threads.h"

namespace kiv::platform::ui {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t message_limit = 64 * 1024;
constexpr auto read_timeout = std::chrono::seconds(2);

std::string encode_launch(const HandOver& launch) {
    nlohmann::json doc = {{"args", launch.args}, {"cwd", launch.cwd}};
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

base::Result<HandOver> decode_launch(const std::string& text) {
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        return base::fail("not a JSON object");
    }
    HandOver launch;
    auto args = doc.find("args");
    if (args != doc.end() && args->is_array()) {
        for (const auto& a : *args) {
            if (a.is_string()) {
                launch.args.push_back(a.get<std::string>());
            }
        }
    }
    auto cwd = doc.find("cwd");
    if (cwd != doc.end() && cwd->is_string()) {
        launch.cwd = cwd->get<std::string>();
    }
    return launch;
}

base::Status hand_over(const fs::path& socket, const HandOver& self,
                       std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::string last_error;
    // The running copy may hold the lock a moment before its socket is up.
    while (true) {
        auto fd = posix::connect_local(socket);
        if (fd) {
            auto uid = posix::peer_uid(fd->get());
            if (!uid) {
                return std::move(uid).take_error();
            }
            if (*uid != ::geteuid()) {
                return base::fail(socket.string() + " is served by another user");
            }
            auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (remaining.count() < 100) {
                remaining = std::chrono::milliseconds(100);
            }
            auto sent = posix::send_all(fd->get(), encode_launch(self), remaining);
            if (!sent) {
                return sent;
            }
            auto answer = posix::read_line(fd->get(), 64, remaining);
            if (!answer) {
                return std::move(answer).take_error();
            }
            if (*answer != "ok") {
                return base::fail("unexpected answer: " + *answer);
            }
            return {};
        }
        last_error = fd.error();
        if (std::chrono::steady_clock::now() >= end) {
            return base::fail(last_error);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace

fs::path default_instance_folder(const std::string& identifier, const Paths::Env& env) {
    if (auto runtime = env("XDG_RUNTIME_DIR");
        runtime && !runtime->empty() && (*runtime)[0] == '/') {
        return fs::path(*runtime) / identifier;
    }
    return fs::path("/tmp") / (identifier + "-" + std::to_string(::geteuid()));
}

HandOver this_launch() {
    HandOver launch;
    if (auto image = posix::capture_self_image()) {
        launch.args = image->argv;
    }
    std::error_code ec;
    launch.cwd = fs::current_path(ec).string();
    return launch;
}

SingleInstance::Claim SingleInstance::claim(const fs::path& folder, const HandOver& self,
                                            OnLaunch on_launch,
                                            std::chrono::milliseconds answer_timeout) {
    Claim claim;
    auto private_dir = posix::ensure_private_dir(folder);
    if (!private_dir) {
        claim.error = private_dir.error();
        return claim;
    }
    const fs::path lock_path = folder / "instance.lock";
    const fs::path socket_path = folder / "instance.sock";
    posix::UniqueFd lock(
        ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) {
        claim.error = lock_path.string() + " could not be opened: " + posix::os_error(errno);
        return claim;
    }
    while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            claim.error = lock_path.string() + " could not be locked: " + posix::os_error(errno);
            return claim;
        }
        auto sent = hand_over(socket_path, self, answer_timeout);
        if (sent) {
            claim.outcome = Outcome::handed_over;
        } else {
            claim.outcome = Outcome::hand_over_failed;
            claim.error = sent.error();
        }
        return claim;
    }

    std::unique_ptr<SingleInstance> instance(new SingleInstance());
    instance->folder_ = folder;
    instance->lock_ = std::move(lock);
    instance->on_launch_ = std::move(on_launch);
    auto listener = posix::listen_local(socket_path);
    if (!listener) {
        claim.error = listener.error();
        return claim; // the lock goes with `instance`
    }
    instance->listener_ = std::move(*listener);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        claim.error = posix::os_error(errno);
        ::unlink(socket_path.c_str());
        return claim;
    }
    instance->wake_read_.reset(pipe_fds[0]);
    instance->wake_write_.reset(pipe_fds[1]);
    auto thread =
        posix::start_named_thread("kiv-app-single", [raw = instance.get()] { raw->serve(); });
    if (!thread) {
        claim.error = thread.error();
        ::unlink(socket_path.c_str());
        return claim;
    }
    instance->thread_ = std::move(*thread);
    claim.outcome = Outcome::primary;
    claim.instance = std::move(instance);
    return claim;
}

SingleInstance::~SingleInstance() {
    release();
}

void SingleInstance::release() {
    if (thread_.joinable()) {
        char byte = 1;
        while (::write(wake_write_.get(), &byte, 1) < 0 && errno == EINTR) {
        }
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
    if (listener_) {
        listener_.reset();
        ::unlink((folder_ / "instance.sock").c_str());
    }
    lock_.reset();
}

void SingleInstance::serve() {
    while (true) {
        auto connection = posix::accept_local(listener_.get(), wake_read_.get());
        if (!connection) {
            std::fprintf(stderr, "kiv-app: the single-instance socket failed: %s\n",
                         connection.error().c_str());
            return;
        }
        if (!*connection) {
            return; // asked to stop
        }
        handle(std::move(*connection));
    }
}

void SingleInstance::handle(posix::UniqueFd connection) {
    auto uid = posix::peer_uid(connection.get());
    if (!uid || *uid != ::geteuid()) {
        return; // only this user's own launches may reach the app
    }
    auto line = posix::read_line(connection.get(), message_limit, read_timeout);
    if (!line) {
        return;
    }
    auto launch = decode_launch(*line);
    if (!launch) {
        return;
    }
    (void)posix::send_all(connection.get(), "ok\n", read_timeout);
    connection.reset();
    if (on_launch_) {
        on_launch_(std::move(*launch));
    }
}

} // namespace kiv::platform::ui
