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
#include "platform/privacy.h"
#include "shell/app_menu.h"
#include "shell/panel.h"
#include "shell/quit.h"
#include "shell/snapshot_event.h"
#include "shell/tray_menu.h"
#include "support/fake_hub.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "unit/core_fixture.h"
#include "unit/platform_fixture.h"
#include "wizard/wizard_state.h"

namespace kiv::commands_test {

namespace ui = platform::ui;
using nlohmann::json;
using platform::headless::HeadlessApp;
using platform::headless::HeadlessBackend;
using platform::headless::Reply;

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

class CommandsApp : public test::TestApp {
public:
    struct Options {
        core::Settings settings;
        core::LoginStatus login = core::LoginStatus::not_registered;
        std::vector<std::string> pages = {"settings", "wizard", "chat-0"};
        bool panel = true;
        // The dispatcher's table; tests of the threads pass their own.
        std::span<const commands::Command> table = commands::command_table();
        shell::HubStopTimings timings;
        std::shared_ptr<platform::Privacy> privacy;
    };

    CommandsApp() : CommandsApp(default_options()) {}
    explicit CommandsApp(const Options& options)
        : CommandsApp(options, std::make_shared<ScriptedLoginItems>()) {}

    static const Options& default_options() {
        static const Options defaults;
        return defaults;
    }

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

    std::string settings_file() const { return test::read_text(core->settings_path); }

    // The scripted login item the app has.
    std::shared_ptr<ScriptedLoginItems> login_items;

private:
    CommandsApp(const Options& options, std::shared_ptr<ScriptedLoginItems> items)
        : TestApp(app_options(options, items)), login_items(std::move(items)) {}

    static test::TestAppOptions app_options(const Options& options,
                                            std::shared_ptr<ScriptedLoginItems> items) {
        test::TestAppOptions o;
        o.core.settings = options.settings;
        o.core.login = options.login;
        o.wizard = true;
        o.login_items = std::move(items);
        o.privacy = options.privacy;
        o.tray = true;
        o.panel_state = true;
        o.panel_window = options.panel;
        o.pages = options.pages;
        o.dispatcher = options.table;
        o.app_menu = true;
        o.shutdown = options.timings;
        return o;
    }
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
