#pragma once

// A headless app wired the way start-up wires the real one for commands and
// menus: the window grants as the framework's grant check, the dispatcher
// as the only command handler (behind a recorder that notes every call that
// reaches it), the app menu and its handler, and the parts of the app the
// bodies use (the Core with a scripted power controller, the chat and
// wizard states, the tray, the panel state and a scripted login item). The
// windows "settings", "wizard" and "chat-0" are plain pages; "panel" is the
// real panel window.

#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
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
#include "platform/system_probe.h"
#include "shell/app_menu.h"
#include "shell/panel.h"
#include "shell/quit.h"
#include "shell/snapshot_event.h"
#include "shell/tray_menu.h"
#include "sleep_fixture.h"
#include "support/fake_hub.h"
#include "support/temp_dir.h"
#include "unit/platform_fixture.h"
#include "update/updates.h"
#include "wizard/wizard_state.h"

namespace kiv::commands_test {

namespace ui = platform::ui;
using nlohmann::json;
using platform::headless::HeadlessApp;
using platform::headless::HeadlessBackend;
using platform::headless::Reply;

class NoLaunchd final : public platform::SystemProbe {
public:
    bool launchd_service_loaded(const std::string&) override { return false; }
};

// A login item whose status and results are scripted; records its calls.
class ScriptedLoginItems final : public platform::LoginItems {
public:
    std::int64_t status() override {
        std::lock_guard lock(mutex);
        return current;
    }
    base::Status register_item() override {
        return call("register", platform::login_item_status::enabled);
    }
    base::Status unregister_item() override {
        return call("unregister", platform::login_item_status::not_registered);
    }
    base::Status open_system_settings() override { return call("open", current); }

    std::vector<std::string> calls() {
        std::lock_guard lock(mutex);
        return calls_;
    }

    std::mutex mutex;
    std::int64_t current = platform::login_item_status::not_registered;
    std::optional<std::string> error;

private:
    base::Status call(const char* name, std::int64_t after) {
        std::lock_guard lock(mutex);
        calls_.push_back(name);
        if (error) {
            return base::fail(*error);
        }
        current = after;
        return {};
    }
    std::vector<std::string> calls_;
};

inline constexpr const char* snapshot_event = "kiv-app://snapshot";

class CommandsApp {
public:
    struct Options {
        core::Settings settings;
        core::LoginStatus login = core::LoginStatus::not_registered;
        std::vector<std::string> pages = {"settings", "wizard", "chat-0"};
        bool panel = true;
        // The dispatcher's table; tests of the threads pass their own.
        std::span<const commands::Command> table = commands::command_table();
        shell::HubStopTimings timings;
    };

    CommandsApp() : CommandsApp(default_options()) {}

    explicit CommandsApp(const Options& options)
        : power(std::make_shared<test::FakePower>()), timings(options.timings),
          table_(options.table) {
        core::CoreConfig c;
        c.data_dir = dir / "data";
        c.log_dir = dir / "logs";
        c.version = "1.2.3";
        c.home_dir = dir / "home";
        c.settings = options.settings;
        c.login_status = options.login;
        c.power = power;
        c.probe = std::make_shared<NoLaunchd>();
        c.instance_id = "0123456789abcdef";
        core = std::make_shared<core::Core>(std::move(c));

        ui::AppBuilder builder;
        builder.identity(ui::AppIdentity{"com.kiv.test", "kiv", "1.2.3"});
        builder.grants(commands::grant_check());
        builder.invoke_handler([this](ui::App& app, ui::Invocation& call) {
            {
                std::lock_guard lock(mutex_);
                reached_.push_back(call.command());
            }
            return commands::dispatch(app, *services, call, table_);
        });
        builder.app_menu(shell::build_app_menu);
        builder.on_menu_event(shell::menu_event_handler(services));
        const std::vector<std::string> pages = options.pages;
        const bool with_panel = options.panel;
        builder.setup([this, pages, with_panel](ui::App& app) -> base::Status {
            services->core = core;
            services->chats = chats;
            services->wizard = wizard;
            services->login_items = login_items;
            // No updater key: a check says so.
            services->updates = std::make_shared<update::Updates>(update::UpdaterConfig{}, core);
            auto tray = shell::create_tray(app, services);
            if (!tray) {
                return std::move(tray).take_error();
            }
            services->tray = *tray;
            services->panel = std::make_shared<shell::PanelState>();
            if (with_panel) {
                if (auto made = shell::create_panel_window(app, *services); !made) {
                    return made;
                }
            }
            for (const std::string& label : pages) {
                if (auto made = app.create_window(platform::test_support::window_options(label));
                    !made) {
                    return std::move(made).take_error();
                }
            }
            return {};
        });
        auto started =
            HeadlessApp::start(std::move(builder), [this](ui::App&, ui::RunEvent& event) {
                if (event.kind() == ui::RunEvent::Kind::exit_requested && !event.exit_code()) {
                    event.prevent_exit();
                }
                if (event.kind() == ui::RunEvent::Kind::exit) {
                    shell::shutdown(*services, timings);
                }
            });
        if (!started) {
            ADD_FAILURE() << started.error();
            return;
        }
        run = std::move(*started);
    }

    static const Options& default_options() {
        static const Options defaults;
        return defaults;
    }

    ui::App& app() { return run->app(); }
    HeadlessBackend& backend() { return run->backend(); }

    // A call from a page and its answer.
    Reply call(const std::string& label, const std::string& command,
               ui::Payload payload = json::object(), bool local = true) {
        auto reply = backend().invoke(label, command, std::move(payload), local);
        EXPECT_TRUE(reply) << command << ": " << (reply ? "" : reply.error());
        return reply ? *reply : Reply{};
    }

    // The page follows the snapshot event.
    void listen(const std::string& label) {
        auto reply =
            call(label, "plugin:event|listen", json{{"event", snapshot_event}, {"handler", 1}});
        ASSERT_TRUE(reply.ok) << reply.json();
    }

    // What reached the page, in order: "event" for a snapshot event,
    // "reply" for an answer.
    std::vector<std::string> page_stream(const std::string& label) {
        std::vector<std::string> out;
        for (const auto& d : backend().deliveries(label)) {
            if (d.message.kind == ui::PageMessage::Kind::event &&
                d.message.event == snapshot_event) {
                out.push_back("event");
            } else if (d.message.kind == ui::PageMessage::Kind::reply) {
                out.push_back("reply");
            }
        }
        return out;
    }

    // The commands that reached the dispatcher, in order.
    std::vector<std::string> reached() {
        std::lock_guard lock(mutex_);
        return reached_;
    }

    std::vector<std::string> log() const { return test::app_log_texts(core->logger->path()); }

    std::string settings_file() const { return test::read_text(core->settings_path); }

    test::TempDir dir;
    std::shared_ptr<test::FakePower> power;
    shell::HubStopTimings timings;
    std::shared_ptr<core::Core> core;
    std::shared_ptr<chat::Chats> chats =
        std::make_shared<chat::Chats>(dir / "data" / "chat.json", dir / "home");
    std::shared_ptr<wizard::Wizard> wizard = std::make_shared<wizard::Wizard>();
    std::shared_ptr<ScriptedLoginItems> login_items = std::make_shared<ScriptedLoginItems>();
    // The app's parts, filled by the setup step.
    std::shared_ptr<shell::Services> services = std::make_shared<shell::Services>();

private:
    std::span<const commands::Command> table_;
    std::mutex mutex_;
    std::vector<std::string> reached_;

public:
    // Last: it ends (and runs the shutdown) before the rest goes.
    std::unique_ptr<HeadlessApp> run;
};

// The reply's body as text (JSON text, or the bytes).
inline std::string body_text(const Reply& reply) {
    if (const auto* text = std::get_if<std::string>(&reply.body)) {
        return *text;
    }
    const auto& bytes = std::get<ui::Bytes>(reply.body);
    return std::string(bytes.begin(), bytes.end());
}

// The rejection's text (a rejected call's body is a JSON string).
inline std::string rejection(const Reply& reply) {
    EXPECT_FALSE(reply.ok) << body_text(reply);
    const json body = reply.json();
    return body.is_string() ? body.get<std::string>() : body.dump();
}

} // namespace kiv::commands_test
