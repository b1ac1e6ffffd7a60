#pragma once

// The setup step: turns the bare application into the running tray app. It
// settles the data and log folders, takes over the predecessor apps' files,
// loads settings.json and state.json, builds the Core and resumes what the
// previous run left (sleep disabled, a hub still running), fills the app's
// Services with its parts, builds the tray and the panel, pushes the first snapshot,
// turns SIGTERM, SIGINT and SIGHUP into a quit, starts the worker threads
// and, on a first run, opens the setup wizard. Only a missing home folder,
// missing default folders and a tray that cannot be built make it fail;
// everything else is logged and the app starts anyway.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/ticker.h"
#include "hub/launch_spec.h"
#include "hub/supervisor.h"
#include "platform/app.h"
#include "platform/posix/signal_pipe.h"
#include "shell/services.h"
#include "update/updates.h"

namespace kiv::platform {
class LoginItems;
class Privacy;
class SystemPower;
class SystemProbe;
} // namespace kiv::platform

namespace kiv::shell {

namespace fs = std::filesystem;
namespace ui = platform::ui;

// The log's cap: at this size app.log moves to app.log.1.
inline constexpr std::uint64_t app_log_cap = 262144;

// The signals that quit the app, in the order their handlers go in.
const std::vector<int>& quit_signals();

// Where the app keeps its files this run.
struct AppFolders {
    fs::path data_dir;
    fs::path log_dir;
    // KIV_APP_HOME chose them.
    bool custom = false;
    // The platform's folder of every app's data ($XDG_DATA_HOME), where the
    // predecessor apps kept theirs; empty with custom folders.
    fs::path app_support_dir;
};

// KIV_APP_HOME when it is set and not empty (logs in its "logs"), else the
// platform's app data and log folders. The error is the platform's.
base::Result<AppFolders> choose_app_folders(const ui::Paths& paths, const hub::EnvLookup& env);

// How the setup step starts the signal handling and the worker threads; the
// defaults are the app's own, tests put recorders in their place.
struct ThreadStarters {
    std::function<base::Result<std::shared_ptr<platform::posix::SignalPipe>>()>
        install_signal_handlers;
    std::function<base::Status(std::shared_ptr<ui::App>, const Services&,
                               std::shared_ptr<platform::posix::SignalPipe>)>
        start_signal_thread;
    std::function<base::Status(core::Ticker)> start_ticker;
    std::function<base::Status(core::Core&, hub::SnapshotPush)> start_hub_thread;
    std::function<void(std::shared_ptr<ui::App>, std::shared_ptr<update::Updates>)>
        spawn_update_thread;

    static ThreadStarters real();
};

// What the setup step builds the app with beyond the framework.
struct SetupOptions {
    std::shared_ptr<platform::SystemPower> power;
    std::shared_ptr<platform::SystemProbe> probe;
    // Parts of the app's Services, for the ticker, the login switch and the
    // permission steps.
    std::shared_ptr<platform::LoginItems> login_items;
    std::shared_ptr<platform::Privacy> privacy;
    // The updater's settings (none: a build without an updater key).
    update::UpdaterConfig updater;
    // The app's environment: KIV_APP_HOME and the hub's allow-listed
    // variables.
    hub::EnvLookup env = hub::process_env;
    ThreadStarters threads = ThreadStarters::real();
    // Told of the steps whose order matters ("state Core", "tray", ...), for
    // tests.
    std::function<void(std::string_view step)> on_step;
};

// The setup step: fills `services`. Runs once, on the main thread, before
// any other handler.
base::Status setup_app(ui::App& app, const SetupOptions& options,
                       const std::shared_ptr<Services>& services);

// setup_app with these options and services, as the framework's setup
// handler.
ui::SetupHandler make_setup_handler(SetupOptions options, std::shared_ptr<Services> services);

// "kiv-app-signals" running the quit on the first signal. If the thread
// ends without a quit (its pipe failed), the three signals get their
// default actions back, so they are never swallowed.
base::Status start_signal_thread_or_restore(std::shared_ptr<ui::App> app, const Services& services,
                                            std::shared_ptr<platform::posix::SignalPipe> pipe);

} // namespace kiv::shell
