#pragma once

// The self-update as the rest of the app sees it: the `Updates` part of
// the app, the thread that looks for a release once a day, and the start of a
// check, which never runs two at once. The check asks the updater
// (updater.h) for a release newer than the running version and
// offers what it finds with the install prompt (install.h).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/locked.h"
#include "base/result.h"
#include "platform/app.h"
#include "update/updater.h"

namespace kiv::core {
class Core;
}

namespace kiv::update {

namespace ui = platform::ui;

inline constexpr const char* update_dialog_title = "Update kiv";
inline constexpr const char* update_thread_name = "kiv-app-updates";
inline constexpr const char* already_checking_text = "kiv is already looking for an update.";
inline constexpr const char* no_key_log_line =
    "updates: this build has no updater key; nothing to check";

// How long a download may take. A release is a single program file of a few
// tens of MiB: half an hour is room for a slow line, and a server that
// sends less than 1 KiB a second for a minute is given up on.
struct DownloadLimits {
    std::chrono::seconds total{1800};
    std::size_t low_speed_bytes = 1024;
    std::chrono::seconds low_speed_time{60};
};

// The updater's settings as the app was built with them (the plugin entry
// "updater": endpoints, pubkey, requireSignedVersion).
struct UpdaterConfig {
    // The application's plug-in settings, by plugin name.
    nlohmann::ordered_json plugins;
    // The download site's host, named in the no-key message.
    std::string download_host;
    // For tests only, never set by the app: let the endpoint and the
    // download be plain http on the loopback host, and replace this file
    // instead of the running program.
    bool allow_loopback_http = false;
    std::optional<std::filesystem::path> program = std::nullopt;
    // Tests shorten them.
    DownloadLimits download_limits = {};
};

// The self-update's part of the app: what it was built with and what runs.
// Each running part has its own lock; neither is held while a message is
// shown or the updater works.
struct Updates {
    explicit Updates(UpdaterConfig config, std::weak_ptr<core::Core> core = {},
                     std::function<void(ui::App&)> restart = {})
        : config(std::move(config)), core(std::move(core)), restart(std::move(restart)) {}

    const UpdaterConfig config;
    // The app log's owner; without it the lines go to standard error.
    const std::weak_ptr<core::Core> core;
    // The orderly quit that opens the app again once a release is
    // installed; the app above passes it in (none: the app runs on).
    const std::function<void(ui::App&)> restart;
    // A check or an installation runs. The one guard of both.
    base::Locked<bool> checking{base::LockRank::state, "update check", false};
    // The version a daily check offered last in this run.
    base::Locked<std::optional<std::string>> offered{base::LockRank::state, "offered update"};

    // Writes a line to the app log.
    void log(std::string text) const;
};

// The updater as the app's settings and version make it; fails when the
// settings cannot work (no endpoint, an unusable key).
base::Result<std::shared_ptr<const update::updater::Updater>>
make_updater(const UpdaterConfig& config, const std::string& running_version);

// The updater's public key from the plug-in settings, or none when the
// entry "updater" is not an object, its "pubkey" is missing or not a text,
// or the text is blank.
std::optional<std::string> updater_pubkey(const nlohmann::ordered_json& plugins);

// Whether this build has an updater key, as its UpdaterConfig says; a build
// without one never checks, and the settings window says so.
bool has_updater_key(const UpdaterConfig& config);

// Removes what installations that died half way left beside the program
// file, with a log line for each. Cheap: one look at the program's folder.
void remove_install_leftovers(const Updates& updates, const update::updater::Updater& updater);

// The info message of an interactive check in a build without a key.
std::string no_key_message(const std::string& download_host);

// When the daily check runs; tests pass short waits and a sleep of their
// own.
struct UpdateLoopTimings {
    std::chrono::steady_clock::duration first_wait = std::chrono::seconds(60);
    std::chrono::steady_clock::duration period = std::chrono::seconds(86400);
    // Sleeps the whole duration (a signal does not cut it short).
    std::function<void(std::chrono::steady_clock::duration)> sleep;
};

// Starts the detached thread "kiv-app-updates" running update_loop. When it
// cannot start, "kiv: the update thread could not start: <error>" goes to
// standard error and the app runs on without daily checks.
void spawn_update_thread(std::shared_ptr<ui::App> app, std::shared_ptr<Updates> updates,
                         UpdateLoopTimings timings = {});

// The thread's body: removes leftovers of earlier installations, waits,
// then while `check_updates` is on starts a daily check, for ever.
[[noreturn]] void update_loop(const std::shared_ptr<ui::App>& app,
                              const std::shared_ptr<Updates>& updates,
                              const UpdateLoopTimings& timings);

// Starts at most one check in the background and returns at once.
// `interactive` when the user asked (the menu item, the command): only then
// are messages shown. Never fails towards the caller; without `updates`
// (an app built without them) it only logs.
void check_for_update(ui::App& app, const std::shared_ptr<Updates>& updates, bool interactive);

// One check, on a worker of the task runtime: asks the updater for a
// release, clears the running flag and reports the outcome.
void run_update_check(const std::shared_ptr<ui::App>& app, const std::shared_ptr<Updates>& updates,
                      bool interactive);

// A message dialog titled "Update kiv" with one OK button; returns at once.
void show_update_message(ui::App& app, ui::MessageKind kind, std::string text);

} // namespace kiv::update
