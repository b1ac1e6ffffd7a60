#pragma once

// The setup wizard's state as the rest of the app sees it: what discovery
// found, where the uv tool is, and the running step's cancel flag. The
// wizard's own steps fill in the rest.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/locked.h"

namespace kiv::wizard {

namespace fs = std::filesystem;

// How an installation was found; also the order in which discovery
// searches its sources.
enum class InstallKind { Settings, Checkout, UvTool, Command };

// The installation the last discovery accepted.
struct FoundInstall {
    fs::path python;
    fs::path home; // its KIV_HOME
    InstallKind kind = InstallKind::Settings;
    fs::path via;         // where it was found
    std::string version;  // the version line, "kiv-core ..."
    bool uv_tool = false; // installed by uv as a tool, so uv can upgrade it

    bool operator==(const FoundInstall&) const = default;
};

// The wizard's part of the app. Each part has its own lock; code holds at
// most one of them at a time.
struct Wizard {
    base::Locked<std::optional<FoundInstall>> found{base::LockRank::state, "wizard install"};

    base::Locked<std::optional<fs::path>> uv{base::LockRank::state, "wizard uv"};

    // Present while a step runs; setting it to true asks the step runner to
    // end the step (an interrupt first, a kill after its grace time).
    base::Locked<std::shared_ptr<std::atomic<bool>>> running{base::LockRank::state, "wizard step"};
};

// A copy of the remembered installation, taken under its lock; every step
// that runs the assistant turns none into "kiv is not installed yet.".
inline std::optional<FoundInstall> current_install(Wizard& wizard) {
    return wizard.found.copy();
}

// Sets the running step's cancel flag; false when no step runs.
bool cancel_running_step(Wizard& wizard);

} // namespace kiv::wizard
