#pragma once

// The setup wizard's state as the rest of the app sees it: what discovery
// found, where the uv tool is, and the running step's cancel flag. The
// wizard's own steps fill in the rest.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace kiv::wizard {

namespace fs = std::filesystem;

// An installation of the assistant that discovery found.
struct FoundInstallation {
    fs::path python;
    fs::path kiv_home;

    bool operator==(const FoundInstallation&) const = default;
};

// The wizard's managed state. Each part has its own lock; code holds at
// most one of them at a time.
struct Wizard {
    std::mutex found_mutex;
    std::optional<FoundInstallation> found; // guarded by found_mutex

    std::mutex uv_mutex;
    std::optional<fs::path> uv; // guarded by uv_mutex

    // Present while a step runs; setting it to true asks the step runner to
    // end the step (an interrupt first, a kill after its grace time).
    std::mutex running_mutex;
    std::shared_ptr<std::atomic<bool>> running; // guarded by running_mutex
};

// Sets the running step's cancel flag; false when no step runs.
bool cancel_running_step(Wizard& wizard);

} // namespace kiv::wizard
