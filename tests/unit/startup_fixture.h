/*
 * Runs a complete app start inside a test process. A test sets the fields of a StartWorld, calls
 * start() once and then drives the app through app() and backend(). start() hands the fakes to the
 * setup options and opens a second thread that builds the app and runs its event loop, while the
 * caller waits for the setup result. mutex_ guards the results the two threads exchange, and
 * changed_ announces that setup is done or the loop has ended. The destructor ends a running loop
 * and joins the thread before the members its callbacks use are destroyed.
 */
#pragma once

// The real setup step on the headless backend, in a temporary world: a home
// folder, the XDG data and state folders (or KIV_APP_HOME), a scripted power
// controller and login item, and recorders in place of the signal handlers
// and the worker threads. Each start records the steps whose order matters.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/startup.h"
#include "chat/chats.h"
#include "core/core.h"
#include "platform/app.h"
#include "platform/headless/headless_backend.h"
#include "platform/system_probe.h"
#include "shell/run_events.h"
#include "shell/setup.h"
#include "shell/tray_menu.h"
#include "shell/window_events.h"
#include "support/fake_hub.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"
#include "unit/platform_fixture.h"
#include "update/updates.h"

namespace kiv::startup_test {

namespace fs = std::filesystem;
namespace ui = platform::ui;
using platform::headless::HeadlessBackend;

// Creates the parent folders first, so a test can place a settings file in a data folder that the
// app has not made yet.
inline void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    test::write_text(path, text);
}

// Set the fields before start(): the callbacks capture this and read env and thread_errors without
// a lock. A second start() on the same world would assign over a thread that is still joinable,
// which terminates the process.
struct StartWorld {
    // Changes the env map and not the process environment. Only the home folder is created; the
    // XDG folders are just named.
    StartWorld() {
        fs::create_directories(home);
        env["HOME"] = home.string();
        env["XDG_DATA_HOME"] = xdg_data.string();
        env["XDG_STATE_HOME"] = xdg_state.string();
    }

    // ---- before start() ----

    // The default folders the platform gives (no KIV_APP_HOME).
    fs::path default_data() const { return xdg_data / "com.kiv.app"; }
    fs::path default_logs() const { return xdg_state / "com.kiv.app" / "logs"; }
    // Where the predecessor apps kept their settings.
    fs::path melnor_settings() const { return xdg_data / "com.kiv.melnor" / "settings.json"; }
    fs::path desktop_settings() const { return xdg_data / "com.kiv.desktop" / "settings.json"; }

    // Sets the variable without creating the folder.
    void use_app_home(const fs::path& folder) { env["KIV_APP_HOME"] = folder.string(); }

    // ---- the start ----

    // Builds the app and runs the setup step; false (with the error kept)
    // when either failed. The event loop then runs until the world goes.
    bool start() {
        shell::SetupOptions setup;
        setup.power = power;
        setup.probe = std::make_shared<test::NoLaunchd>();
        setup.login_items = login_items;
        // The builder's environment below uses the same lookup, so the setup step and the builder
        // agree on what is set.
        setup.env = [this](const std::string& name) {
            return lookup(name);
        };
        setup.on_step = [this](std::string_view step) {
            steps.add(std::string(step));
        };
        // Puts no real handlers into the test process. signal_install_error makes this step fail
        // on demand.
        setup.threads.install_signal_handlers =
            [this]() -> base::Result<std::shared_ptr<platform::posix::SignalPipe>> {
            if (signal_install_error) {
                return base::fail(*signal_install_error);
            }
            return std::shared_ptr<platform::posix::SignalPipe>();
        };
        setup.threads.start_signal_thread = [this](std::shared_ptr<ui::App>, const shell::Services&,
                                                   std::shared_ptr<platform::posix::SignalPipe>) {
            return thread_result("kiv-app-signals");
        };
        setup.threads.start_ticker = [this](core::Ticker) {
            return thread_result("kiv-app-ticker");
        };
        setup.threads.start_hub_thread = [this](core::Core&, hub::SnapshotPush) {
            return thread_result("kiv-app-hub");
        };
        // This hook returns nothing, so it cannot report a failure, and an entry for
        // "kiv-app-updates" in thread_errors has no effect.
        setup.threads.spawn_update_thread = [this](std::shared_ptr<ui::App>,
                                                   std::shared_ptr<update::Updates>) {
            threads.add("kiv-app-updates");
        };

        ui::AppBuilder builder;
        // started_line() repeats this name and version, and default_data() and default_logs()
        // repeat the identifier; change them together.
        builder.identity(ui::AppIdentity{"com.kiv.app", "kiv", "1.2.3"});
        builder.grants(ui::allow_all_local_grants());
        builder.environment([this](const char* name) { return lookup(name); });
        builder.on_window_event(shell::window_event_handler(services));
        if (single_instance) {
            ui::SingleInstanceOptions instance;
            // The folder lies in this world's own temporary directory, so two worlds do not take
            // each other for the running instance.
            instance.folder = dir / "instance";
            instance.exit_after_handover = false;
            builder.single_instance(
                [this](ui::App& app, std::vector<std::string> args, std::string cwd) {
                    app::on_second_instance(app, *services, std::move(args), std::move(cwd));
                },
                instance);
        }
        if (updater_plugins) {
            setup.updater = update::UpdaterConfig{*updater_plugins, "kiv.app"};
        }
        // setup is moved away here, so each option has to be set above this line.
        builder.setup(shell::make_setup_handler(std::move(setup), services));

        // The backend is made here so that a test can arm its failures
        // before the setup step runs.
        auto made = std::make_unique<HeadlessBackend>(backend_options);
        // Ownership moves into build() on the other thread; this plain pointer only lets the test
        // reach the backend.
        backend_ = made.get();
        if (prepare_backend) {
            prepare_backend(*backend_);
        }
        // Takes the handler back out of the builder and wraps it, so that start() learns the
        // result as soon as the step returns instead of waiting for the event loop to end.
        ui::SetupHandler step = std::move(builder.setup_handler());
        builder.setup([this, step = std::move(step)](ui::App& app) {
            base::Status result = step(app);
            // Locked only after the step, so that no app code runs with mutex_ held.
            std::lock_guard lock(mutex_);
            // An empty text stands for success in start(), so a failure needs a message to be
            // noticed.
            setup_result_ = result ? std::string() : result.error();
            set_up_ = true;
            changed_.notify_all();
            return result;
        });
        main_ = std::thread(
            [this, builder = std::move(builder),
             made = std::make_shared<std::unique_ptr<HeadlessBackend>>(std::move(made))]() mutable {
                auto app = builder.build(std::move(*made));
                // Sets both flags, because a build that fails before the setup step has nobody
                // else to wake start(), and wait_exit() would otherwise run into its limit.
                // exit_code_ keeps its 0 in this case.
                if (!app) {
                    std::lock_guard lock(mutex_);
                    setup_result_ = app.error();
                    set_up_ = true;
                    ended_ = true;
                    changed_.notify_all();
                    return;
                }
                {
                    // The lock ends with this block: run() lasts as long as the loop, and holding
                    // mutex_ through it would block start() and wait_exit().
                    std::lock_guard lock(mutex_);
                    app_ = *app;
                }
                const int code = (*app)->run(shell::run_event_handler(services));
                std::lock_guard lock(mutex_);
                exit_code_ = code;
                ended_ = true;
                changed_.notify_all();
            });
        std::unique_lock lock(mutex_);
        // The predicate covers a setup that finished before the wait began.
        changed_.wait(lock, [&] { return set_up_; });
        start_error = setup_result_;
        return start_error.empty();
    }

    ~StartWorld() {
        bool running = false;
        {
            // Released before terminate() and join(), because the loop thread needs the same mutex
            // to record its end.
            std::lock_guard lock(mutex_);
            running = app_ && !ended_;
        }
        if (running) {
            (void)backend_->terminate(0);
        }
        // Needed after a failed build too: destroying a joinable std::thread terminates the
        // process.
        if (main_.joinable()) {
            main_.join();
        }
        app_.reset();
    }

    // The exit code once the loop has ended, none while it runs.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        // None means the limit passed, so a test that expects code 0 also fails when the loop
        // hangs.
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return ended_; })) {
            return std::nullopt;
        }
        return exit_code_;
    }

    // Neither pointer is checked, so use both accessors only after a start() that returned true.
    ui::App& app() { return *app_; }
    HeadlessBackend& backend() { return *backend_; }
    std::shared_ptr<core::Core> core() { return services->core; }

    fs::path log_path() {
        // Without a Core, as after an early setup failure, the path is empty.
        if (auto c = core()) {
            return c->logger->path();
        }
        return {};
    }
    std::vector<std::string> log() { return test::app_log_texts(log_path()); }

    // Whether every text of `expected` is in the log, in this order (other
    // lines may come between them).
    ::testing::AssertionResult log_has_in_order(const std::vector<std::string>& expected) {
        const std::vector<std::string> lines = log();
        // Moves only forward. With the log a, x, b and the texts a, b, it matches a at 0, skips x
        // and matches b at 2.
        std::size_t at = 0;
        for (const std::string& want : expected) {
            while (at < lines.size() && lines[at] != want) {
                ++at;
            }
            if (at == lines.size()) {
                std::string all;
                for (const std::string& l : lines) {
                    all += "\n  " + l;
                }
                return ::testing::AssertionFailure()
                       << "missing (in order): " << want << "\nlog:" << all;
            }
            // Steps past the match, so a text expected twice needs two lines.
            ++at;
        }
        return ::testing::AssertionSuccess();
    }
    bool log_contains_prefix(const std::string& prefix) {
        for (const std::string& l : log()) {
            // rfind with position 0 can match only at the start of the line and does not search
            // the rest.
            if (l.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }

    std::string started_line() const {
        // The app runs inside the test process, so its pid is the test's own.
        return "kiv 1.2.3 started (pid " + std::to_string(::getpid()) + ")";
    }

    // Keeps an unset variable (none) apart from one set to an empty text.
    std::optional<std::string> lookup(const std::string& name) const {
        auto it = env.find(name);
        if (it == env.end()) {
            return std::nullopt;
        }
        return it->second;
    }

    // A thread told to fail through thread_errors is not added to the journal, so threads lists
    // just the starts that succeeded.
    base::Status thread_result(const std::string& name) {
        auto failure = thread_errors.find(name);
        if (failure != thread_errors.end()) {
            return base::fail(failure->second);
        }
        threads.add(name);
        return {};
    }

    // Declared before the paths built from it, since members are initialized in this order; being
    // destroyed after them, it also outlasts the app's parts.
    test::TempDir dir;
    fs::path home = dir / "home";
    fs::path xdg_data = dir / "xdg-data";
    fs::path xdg_state = dir / "xdg-state";
    std::map<std::string, std::string> env;
    std::shared_ptr<test::FakePower> power = std::make_shared<test::FakePower>();
    std::shared_ptr<test::FakeLoginItems> login_items = std::make_shared<test::FakeLoginItems>();
    HeadlessBackend::Options backend_options;
    // Second launches reach the app's single-instance callback.
    bool single_instance = false;
    // The updater's plug-in settings; none: no updater key.
    std::optional<nlohmann::ordered_json> updater_plugins;
    // The app's parts, filled by the setup step.
    std::shared_ptr<shell::Services> services = std::make_shared<shell::Services>();
    // Runs on the test's thread before the loop thread exists.
    std::function<void(HeadlessBackend&)> prepare_backend;
    std::optional<std::string> signal_install_error;
    std::map<std::string, std::string> thread_errors;
    platform::test_support::Journal steps;
    platform::test_support::Journal threads;
    std::string start_error;

private:
    HeadlessBackend* backend_ = nullptr;
    std::shared_ptr<ui::App> app_;
    std::thread main_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_up_ = false;
    bool ended_ = false;
    int exit_code_ = 0;
    std::string setup_result_;
};

} // namespace kiv::startup_test
