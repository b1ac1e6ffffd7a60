#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "platform/paths.h"
#include "platform/posix/unique_fd.h"

namespace kiv::platform::ui {

// What a second launch hands to the running app.
struct HandOver {
    std::vector<std::string> args;
    std::string cwd;
};

// $XDG_RUNTIME_DIR/<identifier> when that variable holds an absolute path,
// else /tmp/<identifier>-<uid>.
std::filesystem::path default_instance_folder(const std::string& identifier, const Paths::Env& env);

// One running copy of the app per user. The first launch holds an flock on
// "instance.lock" and listens on "instance.sock", both in a folder only the
// user can enter; a later launch finds the lock held, sends its arguments
// and working folder over the socket, waits for the running app's "ok" and
// ends. Both ends check that the peer runs as the same user.
class SingleInstance {
public:
    using OnLaunch = std::function<void(HandOver)>;

    enum class Outcome {
        primary,         // this process is the running app
        handed_over,     // another copy runs and has our launch
        unavailable,     // no lock could be had here; run without one
        hand_over_failed // another copy holds the lock but did not answer
    };

    struct Claim {
        Outcome outcome = Outcome::unavailable;
        std::unique_ptr<SingleInstance> instance; // primary only
        std::string error;                        // unavailable, hand_over_failed
    };

    // `on_launch` runs on the listener thread for each second launch.
    static Claim claim(const std::filesystem::path& folder, const HandOver& self,
                       OnLaunch on_launch, std::chrono::milliseconds answer_timeout);

    // For a launch that cannot become the running app yet (it has no
    // display, say): when another copy runs, hands the launch over to it
    // (handed_over or hand_over_failed). Nothing when no copy runs or the
    // folder cannot be used; this launch then goes on as usual.
    static std::optional<Claim> hand_over_if_running(const std::filesystem::path& folder,
                                                     const HandOver& self,
                                                     std::chrono::milliseconds answer_timeout);

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Stops listening, removes the socket and releases the lock.
    void release();

    const std::filesystem::path& folder() const { return folder_; }

private:
    SingleInstance() = default;
    void serve();

    std::filesystem::path folder_;
    posix::UniqueFd lock_;
    posix::UniqueFd listener_;
    posix::UniqueFd wake_read_;
    posix::UniqueFd wake_write_;
    OnLaunch on_launch_;
    std::thread thread_;
};

// This process's arguments and working folder.
HandOver this_launch();

// Ends the process of a launch that handed over: status 0, or status 1 with
// "kiv-app: kiv is running already but did not answer: <error>" on standard
// error. Returns for the other outcomes.
void end_second_launch(const SingleInstance::Claim& claim);

} // namespace kiv::platform::ui
