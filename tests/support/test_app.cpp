/*
 * Assembles a headless app from the options and starts it. The constructor makes the parts and
 * wires the builder; the setup step then puts the parts into the shared `services` object and
 * opens the tray, panel window and pages. The handlers get the same `services` pointer while it is
 * still empty, so they find the parts in it once setup has run. Commands that reach the dispatcher
 * are recorded under a mutex for the test to read.
 */
#include "support/test_app.h"

#include <gtest/gtest.h>

#include "shell/app_menu.h"
#include "shell/snapshot_event.h"
#include "shell/window_events.h"
#include "support/fake_hub.h"

namespace kiv::test {

using platform::headless::HeadlessApp;

TestApp::TestApp(TestAppOptions options) : options_(std::move(options)) {
    // `options_.core` is copied, not moved, because its version is needed again for the app's
    // identity below.
    core::CoreConfig config = test_core_config(dir.path(), options_.core, power);
    // Must come before the Core is made, since `config` is moved into it.
    if (options_.chats) {
        chats = std::make_shared<chat::Chats>(config.data_dir / "chat.json", config.home_dir);
    }
    core = std::make_shared<core::Core>(std::move(config));
    if (options_.wizard) {
        wizard = std::make_shared<wizard::Wizard>();
    }
    login_items = options_.login_items;
    privacy = options_.privacy;
    updates = std::make_shared<update::Updates>(
        std::move(options_.updater), core,
        options_.restart_after_update ? shell::restart_quit(services) : nullptr);
    if (options_.panel_state) {
        // The clock reads `now_ms` on each call, so advance() takes effect at once: it starts at
        // 1,000,000 ms, and advance(250ms) makes it 1,000,250.
        panel_state = options_.panel_clock ? std::make_shared<shell::PanelState>([this] {
            return core::Instant{} + std::chrono::milliseconds(now_ms.load());
        })
                                           : std::make_shared<shell::PanelState>();
    }
    if (options_.shutdown) {
        timings = *options_.shutdown;
    }

    ui::AppBuilder builder;
    builder.identity(ui::AppIdentity{"com.kiv.test", "kiv", options_.core.version});
    if (options_.dispatcher) {
        builder.grants(commands::grant_check());
        // The table is a span, so the lambda copies only the view; the commands behind it must
        // outlive the app.
        builder.invoke_handler(
            [this, table = *options_.dispatcher](ui::App& app, ui::Invocation& call) {
                {
                    // The lock ends before the dispatch, so a long-running command does not block
                    // reached() or the recording of another call.
                    std::lock_guard lock(mutex_);
                    reached_.push_back(call.command());
                }
                return commands::dispatch(app, *services, call, table);
            });
    } else {
        builder.grants(ui::allow_all_local_grants());
    }
    if (options_.app_menu) {
        builder.app_menu(shell::build_app_menu);
        builder.on_menu_event(shell::menu_event_handler(services));
    }
    if (options_.window_events) {
        builder.on_window_event(shell::window_event_handler(services));
    }
    for (ui::Plugin& plugin : options_.plugins) {
        builder.plugin(std::move(plugin));
    }
    // set_up is handed the app because app() goes through `run`, which is assigned only after
    // start has returned.
    builder.setup([this](ui::App& app) { return set_up(app); });

    HeadlessApp::Options app_options;
    app_options.backend = std::move(options_.backend);
    const bool shutdown = options_.shutdown.has_value();
    auto started = HeadlessApp::start(
        std::move(builder),
        [this, shutdown](ui::App&, ui::RunEvent& event) {
            // A request without an exit code is the loop ending by itself and is held back; one
            // with a code goes through.
            if (event.kind() == ui::RunEvent::Kind::exit_requested && !event.exit_code()) {
                event.prevent_exit();
            }
            if (shutdown && event.kind() == ui::RunEvent::Kind::exit) {
                shell::shutdown(*services, timings);
            }
        },
        app_options);
    // After a failed start `run` stays null, so app(), handle() and backend() must not be used.
    if (!started) {
        ADD_FAILURE() << started.error();
        return;
    }
    run = std::move(*started);
}

base::Status TestApp::fill_services(ui::App& app) {
    services->core = core;
    services->chats = chats;
    services->wizard = wizard;
    services->login_items = login_items;
    services->privacy = privacy;
    if (options_.tray) {
        // When the tray cannot be made, the setup ends with its error and `panel` and `updates`
        // stay unset.
        auto made = shell::create_tray(app, services);
        if (!made) {
            return std::move(made).take_error();
        }
        tray_ = *made;
        services->tray = tray_;
    }
    services->panel = panel_state;
    services->updates = updates;
    return {};
}

base::Status TestApp::set_up(ui::App& app) {
    if (auto filled = fill_services(app); !filled) {
        return filled;
    }
    if (options_.panel_window) {
        if (auto made = shell::create_panel_window(app, *services); !made) {
            return made;
        }
    }
    for (const std::string& label : options_.pages) {
        ui::WindowOptions page;
        page.label = label;
        page.title = "test";
        page.visible = true;
        page.focused = true;
        if (auto made = app.create_window(page); !made) {
            return std::move(made).take_error();
        }
    }
    // Comes last, when the panel window and pages already exist.
    if (options_.first_snapshot) {
        shell::emit_snapshot(app, *services);
    }
    return {};
}

// `f` is captured by reference, which holds because the call waits for it. A failed ASSERT_TRUE
// leaves only this function, not the calling test.
void TestApp::on_main(const std::function<void()>& f) {
    auto done = app().call_on_main([&]() -> base::Status {
        f();
        return {};
    });
    ASSERT_TRUE(done) << done.error();
}

std::vector<std::string> TestApp::log() const {
    return app_log_texts(core->logger->path());
}

std::vector<std::string> TestApp::reached() {
    std::lock_guard lock(mutex_);
    return reached_;
}

} // namespace kiv::test
