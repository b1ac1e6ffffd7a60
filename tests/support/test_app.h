#pragma once

// One headless app for the tests, made the way start-up makes the real one
// but only with the parts (shell::Services) a test asks for: a Core in a temporary folder (with
// a scripted power controller and no launchd), the chat state, and on
// request the wizard's state, a login item, a privacy service, the tray, the
// panel, the update state, the window grants with the dispatcher, the app
// menu, the shell's window handlers, pages and the shutdown at exit.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chat/chats.h"
#include "commands/dispatcher.h"
#include "core/core.h"
#include "platform/app.h"
#include "platform/headless/headless_app.h"
#include "platform/login_items.h"
#include "platform/privacy.h"
#include "shell/panel.h"
#include "shell/quit.h"
#include "shell/services.h"
#include "shell/tray_menu.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"
#include "support/test_core.h"
#include "update/updates.h"
#include "wizard/wizard_state.h"

namespace kiv::test {

namespace ui = platform::ui;

struct TestAppOptions {
    TestCoreOptions core;

    // ---- the app's parts besides the Core
    bool chats = true;
    bool wizard = false;
    // Registered as the app's login item when given.
    std::shared_ptr<platform::LoginItems> login_items;
    std::shared_ptr<platform::Privacy> privacy;
    // The tray and its menu, built in the setup step.
    bool tray = false;
    // The panel's state; on the test's clock (advance()) or the real one.
    bool panel_state = false;
    bool panel_clock = false;
    // The panel's hidden window (needs the panel's state).
    bool panel_window = false;
    // The self-update's part: its updater settings (by default no updater
    // key), and whether a finished installation quits to restart the app.
    update::UpdaterConfig updater;
    bool restart_after_update = false;

    // ---- the rest of the setup step, after the parts
    // Plain pages opened by label.
    std::vector<std::string> pages;
    // The first snapshot, as the app's setup step emits it.
    bool first_snapshot = false;

    // ---- the app's wiring
    // Calls go through the window grants and the dispatcher with this table
    // (every call that reaches it is recorded); without, every local call is
    // granted and none is handled.
    std::optional<std::span<const commands::Command>> dispatcher;
    // The application menu and the menus' handler.
    bool app_menu = false;
    // The shell's window event handler.
    bool window_events = false;
    std::vector<ui::Plugin> plugins;
    // The shutdown at exit with these timings; without, the app only stays
    // in the tray when the loop asks to end by itself.
    std::optional<shell::HubStopTimings> shutdown;
    platform::headless::HeadlessBackend::Options backend;
};

class TestApp {
public:
    using Options = TestAppOptions;

    explicit TestApp(TestAppOptions options = {});
    virtual ~TestApp() = default;
    TestApp(const TestApp&) = delete;
    TestApp& operator=(const TestApp&) = delete;

    ui::App& app() { return run->app(); }
    std::shared_ptr<ui::App> handle() { return run->handle(); }
    platform::headless::HeadlessBackend& backend() { return run->backend(); }
    std::shared_ptr<shell::TrayMenu> tray() { return tray_; }

    // Runs `f` on the main thread, as menu actions and commands do, and
    // waits for it.
    void on_main(const std::function<void()>& f);

    // Moves the panel's clock on.
    void advance(std::chrono::milliseconds d) { now_ms += d.count(); }

    // The app log's texts without their time stamps.
    std::vector<std::string> log() const;

    // The commands that reached the dispatcher, in order.
    std::vector<std::string> reached();

    TempDir dir;
    std::shared_ptr<FakePower> power = std::make_shared<FakePower>();
    std::shared_ptr<core::Core> core;
    std::shared_ptr<chat::Chats> chats;
    std::shared_ptr<wizard::Wizard> wizard;
    std::shared_ptr<platform::LoginItems> login_items;
    std::shared_ptr<platform::Privacy> privacy;
    std::shared_ptr<update::Updates> updates;
    std::atomic<std::int64_t> now_ms{1'000'000};
    std::shared_ptr<shell::PanelState> panel_state;
    shell::HubStopTimings timings;
    // The app's parts as the handlers see them, filled by the setup step.
    std::shared_ptr<shell::Services> services = std::make_shared<shell::Services>();

private:
    // Every part of the app, filled in one place.
    base::Status fill_services(ui::App& app);
    base::Status set_up(ui::App& app);

    TestAppOptions options_;
    std::shared_ptr<shell::TrayMenu> tray_;
    std::mutex mutex_;
    std::vector<std::string> reached_;

public:
    // Last: it ends (and runs the shutdown) before the rest goes.
    std::unique_ptr<platform::headless::HeadlessApp> run;
};

} // namespace kiv::test
