#include "shell/setup.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "chat/chats.h"
#include "core/app_log.h"
#include "core/core.h"
#include "core/json_file.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "core/settings.h"
#include "core/sleep.h"
#include "hub/probe.h"
#include "platform/login_items.h"
#include "platform/posix/files.h"
#include "platform/posix/threads.h"
#include "platform/privacy.h"
#include "shell/panel.h"
#include "shell/quit.h"
#include "shell/signals.h"
#include "shell/snapshot_event.h"
#include "shell/takeover.h"
#include "shell/tray_menu.h"
#include "shell/window_openers.h"
#include "update/updates.h"
#include "wizard/wizard_state.h"

namespace kiv::shell {

namespace {

constexpr const char* app_home_variable = "KIV_APP_HOME";

// Only a file that is really not there counts as missing: a folder that
// cannot be searched, or a file in the place of a folder, is a file that
// cannot be read.
bool file_missing(const fs::path& path) {
    std::error_code ec;
    (void)fs::status(path, ec);
    return ec == std::errc::no_such_file_or_directory;
}

void trace(const SetupOptions& options, std::string_view step) {
    if (options.on_step) {
        options.on_step(step);
    }
}

// A push of the snapshot that does nothing once the app is gone.
hub::SnapshotPush snapshot_push(ui::App& app, const Services& services) {
    return [weak = app.weak_from_this(), services] {
        if (std::shared_ptr<ui::App> app = weak.lock()) {
            emit_snapshot(*app, services);
        }
    };
}

// Picks up a hub the previous run started and left running, then lets the
// supervisor act on the saved switch once (on the main thread; every later
// tick runs on the hub thread).
void resume_hub(core::Core& core, const core::RuntimeState& loaded) {
    bool run_hub = false;
    {
        auto settings = core.settings.lock();
        run_hub = settings->run_hub;
    }
    std::lock_guard serial(core.hub_switch_change);
    if (core.quitting.load()) {
        return;
    }
    {
        auto s = core.supervisor.lock();
        const core::Instant now = core::Clock::now();
        if (run_hub) {
            if (loaded.hub_pid && !s->process) {
                (void)hub::adopt_hub(*s, *loaded.hub_pid, now);
            }
            core.logger->log_text("run the hub: on (saved setting)");
            s->switch_on = true;
            s->stopped_outside = false;
            s->restart_at.reset();
            s->problem.reset();
            s->crash_streak = 0;
        }
        base::Status ticked = base::fail("the supervisor step did not finish");
        try {
            ticked = hub::supervise_tick(*s, now);
        } catch (const std::exception& e) {
            ticked = base::fail(e.what());
        }
        if (!ticked) {
            core.logger->log_line("hub: the first supervisor step failed: " + ticked.error());
        }
    }
    hub::sync_hub_pid(core);
}

} // namespace

const std::vector<int>& quit_signals() {
    static const std::vector<int> signals{SIGTERM, SIGINT, SIGHUP};
    return signals;
}

base::Result<AppFolders> choose_app_folders(const ui::Paths& paths, const hub::EnvLookup& env) {
    AppFolders folders;
    if (std::optional<std::string> custom = env(app_home_variable); custom && !custom->empty()) {
        folders.data_dir = fs::path(*custom);
        folders.log_dir = folders.data_dir / "logs";
        folders.custom = true;
        return folders;
    }
    base::Result<fs::path> data = paths.app_data_dir();
    KIV_TRY(data);
    base::Result<fs::path> logs = paths.app_log_dir();
    KIV_TRY(logs);
    folders.data_dir = *data;
    folders.log_dir = *logs;
    folders.app_support_dir = data->parent_path();
    return folders;
}

base::Status start_signal_thread_or_restore(std::shared_ptr<ui::App> app, const Services& services,
                                            std::shared_ptr<platform::posix::SignalPipe> pipe) {
    return platform::posix::spawn_named_thread(
        "kiv-app-signals", [app = std::move(app), services, pipe = std::move(pipe)]() mutable {
            run_signal_thread(app, services, pipe);
            std::shared_ptr<chat::Chats> chats = services.chats;
            if (chats && chats->quitting.load()) {
                return; // the quit is under way; a late signal is absorbed
            }
            platform::posix::restore_default_dispositions(quit_signals());
            core::log_app(services.core.get(),
                          "the signal pipe failed; SIGTERM, SIGINT and SIGHUP end the app "
                          "without the orderly quit from now on");
        });
}

ThreadStarters ThreadStarters::real() {
    ThreadStarters t;
    t.install_signal_handlers = install_quit_signal_handlers;
    t.start_signal_thread = start_signal_thread_or_restore;
    t.start_ticker = core::start_ticker_thread;
    t.start_hub_thread = hub::start_hub_thread;
    t.spawn_update_thread = [](std::shared_ptr<ui::App> app,
                               std::shared_ptr<update::Updates> updates) {
        update::spawn_update_thread(std::move(app), std::move(updates));
    };
    return t;
}

base::Status setup_app(ui::App& app, const SetupOptions& options,
                       const std::shared_ptr<Services>& services) {
    // A tray app: no Dock icon until a chat window asks for one.
    (void)app.set_activation_policy(ui::ActivationPolicy::accessory);
    trace(options, "activation policy");

    // The quit signals are caught from here on and wait in the pipe until
    // the signal thread starts below: a SIGTERM while the setup waits (for
    // the system bus, say) still ends the app in order.
    base::Result<std::shared_ptr<platform::posix::SignalPipe>> pipe =
        options.threads.install_signal_handlers();
    if (pipe) {
        trace(options, "signal handlers");
    }

    // The folders: with the tray, the only things the app cannot start without.
    base::Result<fs::path> home = app.paths().home_dir();
    KIV_TRY(home);
    base::Result<AppFolders> folders = choose_app_folders(app.paths(), options.env);
    KIV_TRY(folders);
    // The data folder holds settings that may carry secrets: only the user
    // may enter it. A folder that is there already is left as it is.
    (void)platform::posix::create_dirs(folders->data_dir, 0700);
    const fs::path settings_path = folders->data_dir / "settings.json";
    const fs::path state_path = folders->data_dir / "state.json";
    const fs::path chat_path = folders->data_dir / "chat.json";

    // A first run has no settings.json, whatever the take-over brings.
    const bool first_run = file_missing(settings_path);

    // The predecessor apps' files, only into the default folder.
    std::vector<std::string> takeover_messages;
    if (!folders->custom) {
        takeover_messages =
            take_over_predecessor_files(folders->app_support_dir, settings_path, chat_path);
    }

    // The log is made now but written only after the files are loaded.
    const std::string version = app.identity().version;
    auto logger = std::make_shared<core::Logger>(folders->log_dir / "app.log", app_log_cap);
    // An unreadable settings.json is moved aside rather than left for the
    // next save to overwrite with defaults.
    core::Loaded<core::Settings> settings = core::load_json_file<core::Settings>(
        settings_path, core::parse_settings, core::Unreadable::move_aside, core::settings_file_cap);
    core::Loaded<core::RuntimeState> runtime = core::load_json_file<core::RuntimeState>(
        state_path, core::parse_runtime_state, core::Unreadable::leave_in_place,
        core::runtime_state_file_cap);
    const bool settings_missing = settings.missing;
    bool save = settings_missing;

    // The first lines of the log.
    logger->log_line("kiv " + version + " started (pid " + std::to_string(::getpid()) + ")");
    if (settings.message) {
        logger->log_line(*settings.message);
    }
    if (runtime.message) {
        logger->log_line(*runtime.message);
    }
    if (runtime.value.lid_engaged) {
        logger->log_text(
            "the previous run left sleep disabled (pmset disablesleep 1); resetting it");
    }

    // Hub settings from the launch agent when none are saved.
    if (!settings.value.hub.python && !settings.value.hub.kiv_home) {
        const fs::path plist = hub::launch_agent_plist_path(*home);
        if (std::optional<hub::LaunchAgentInfo> agent = hub::read_launch_agent(plist)) {
            core::HubSettings imported;
            imported.python = agent->python;
            imported.kiv_home = agent->kiv_home;
            imported.data_dir = agent->data_dir;
            imported.path = agent->path;
            settings.value.hub = std::move(imported);
            logger->log_line("hub settings imported from the launchd agent " + plist.string());
            save = true;
        }
    }

    // The Core, private to this step until it joins the app's parts.
    base::Result<core::HubLaunchSpec> spec =
        hub::build_hub_launch_spec(settings.value.hub, options.env);
    core::CoreConfig config;
    config.data_dir = folders->data_dir;
    config.log_dir = folders->log_dir;
    config.version = version;
    config.home_dir = *home;
    config.settings = settings.value;
    config.runtime = runtime.value;
    config.settings_missing = settings_missing;
    config.login_status = core::login_status_from_system(options.login_items->status());
    config.power = options.power;
    config.probe = options.probe;
    config.logger = logger;
    config.release_build = update::has_updater_key(options.updater);
    auto core = std::make_shared<core::Core>(std::move(config));
    {
        auto s = core->supervisor.lock();
        hub::set_hub_spec(*s, std::move(spec));
    }

    // The saved sleep mode; this also undoes a "never sleep" the previous
    // run left on. Serialised with later changes of the mode.
    (void)core::reapply_sleep_mode(*core);

    // settings.json exists after the first start.
    if (save) {
        auto live = core->settings.lock();
        core::save_settings(*core, *live);
    }

    // The hub: adopt the previous run's, then one supervisor step.
    resume_hub(*core, runtime.value);

    // The take-over is logged only now, after the hub's first lines.
    for (std::string& message : takeover_messages) {
        logger->log_line(std::move(message));
    }

    const bool open_wizard = first_run || core->settings_missing;

    // The app's parts, in this order: a handler that runs meanwhile (a
    // window event, say) finds a part it needs either there or null.
    services->login_items = options.login_items;
    services->privacy = options.privacy;
    services->core = core;
    trace(options, "state Core");
    services->chats = std::make_shared<chat::Chats>(chat_path, *home);
    trace(options, "state Chats");
    services->updates =
        std::make_shared<update::Updates>(options.updater, core, restart_quit(services));
    trace(options, "state Updates");
    services->wizard = std::make_shared<wizard::Wizard>();
    trace(options, "state Wizard");

    // The app cannot run without its tray.
    base::Result<std::shared_ptr<TrayMenu>> tray = create_tray(app, services);
    KIV_TRY(tray);
    trace(options, "tray");
    services->tray = *tray;
    trace(options, "state TrayMenu");
    services->panel = std::make_shared<PanelState>();
    trace(options, "state PanelState");

    // Without a panel the tray menu opens on a left click instead.
    if (base::Status panel = create_panel_window(app, *services); !panel) {
        core::log_app(services->core.get(), "the panel could not be created: " + panel.error());
        if (std::optional<ui::Tray> icon = app.tray_by_id(tray_id)) {
            (void)icon->set_menu_on_left_click(true);
        }
    } else {
        trace(options, "panel");
    }

    // The first snapshot, before any worker thread runs.
    emit_snapshot(app, *services);
    trace(options, "snapshot");

    // The quit signals reach the signal thread through the pipe.
    std::shared_ptr<ui::App> self = app.shared_from_this();
    if (!pipe) {
        core::log_app(services->core.get(),
                      "signal handlers could not be installed: " + pipe.error());
    } else {
        if (base::Status started = options.threads.start_signal_thread(self, *services, *pipe);
            !started) {
            std::fprintf(stderr, "kiv-app: signal thread could not start: %s\n",
                         started.error().c_str());
            std::fflush(stderr);
            // Nobody reads the pipe: let the signals end the app as usual
            // rather than vanish.
            platform::posix::restore_default_dispositions(quit_signals());
        } else {
            trace(options, "thread kiv-app-signals");
        }
    }

    // The worker threads, detached for the life of the process.
    if (base::Status started = options.threads.start_ticker(
            core::Ticker{*core, *options.login_items, snapshot_push(app, *services)});
        !started) {
        core::log_app(services->core.get(), "ticker thread could not start: " + started.error());
    } else {
        trace(options, "thread kiv-app-ticker");
    }
    if (base::Status started =
            options.threads.start_hub_thread(*core, snapshot_push(app, *services));
        !started) {
        core::log_app(services->core.get(), "hub thread could not start: " + started.error());
    } else {
        trace(options, "thread kiv-app-hub");
    }
    options.threads.spawn_update_thread(self, services->updates);
    trace(options, "thread kiv-app-updates");

    if (open_wizard) {
        open_wizard_window(app, *services);
        trace(options, "wizard");
    }
    return {};
}

ui::SetupHandler make_setup_handler(SetupOptions options, std::shared_ptr<Services> services) {
    return [options = std::move(options), services = std::move(services)](ui::App& app) {
        return setup_app(app, options, services);
    };
}

} // namespace kiv::shell
