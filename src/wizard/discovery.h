#pragma once

// Discovery: finds the installation of the assistant that already exists,
// points the hub settings and the chat windows' folder at it unless they
// already point at something usable, and remembers it (and uv) in the
// Wizard state for every later wizard step.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "wizard/context.h"
#include "wizard/search.h"
#include "wizard/wizard_state.h"

namespace kiv::wizard {

namespace fs = std::filesystem;

// What one discovery found, tried and wrote.
struct Discovery {
    std::optional<FoundInstall> kiv;
    std::optional<fs::path> uv;
    std::vector<RejectedPython> rejected;
    bool saved_hub = false;  // the hub settings were written
    bool saved_chat = false; // chat.json was rewritten
    fs::path default_home;
    std::optional<std::string> install_version;
    bool hub_ready = false; // the saved hub settings can start a hub
};

// What discovery asks of the rest of the app after it wrote a file: a fresh
// snapshot for the views after the hub settings, and forgetting the chat
// windows' chosen folder after chat.json, so they resolve it again. The chat
// windows' chat.json comes with them: none when the app has no chat windows,
// and then it is neither read nor written.
struct DiscoveryEffects {
    std::function<void()> emit_snapshot;
    std::function<void()> forget_chat_home;
    std::optional<fs::path> chat_json;
};

// Runs one discovery. Its only error is the context's ("unknown path"),
// before anything is searched or written. Blocks while probes run.
base::Result<Discovery> discover(const AppParts& parts, const DiscoveryEffects& effects,
                                 const EnvSource& env, const SearchLimits& limits = {});
base::Result<Discovery> discover(const AppParts& parts, const DiscoveryEffects& effects);

// The reply: keys in their fixed order; fails with the JSON writer's error
// when a path is not valid UTF-8.
base::Result<std::string> discovery_json(const Discovery& discovery);

} // namespace kiv::wizard
