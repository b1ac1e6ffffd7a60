#pragma once

// A headless app set up the way the app's setup step leaves it for the tray,
// the panel, the snapshot event and the quit: the Core (with a scripted
// power controller) and the chat state registered, the tray menu built and
// registered, the panel state with a test clock, the hidden panel window and
// the first snapshot. Its run handler does what the app's does at exit:
// the shutdown.

#include <memory>

#include "core/core.h"
#include "platform/headless/headless_app.h"
#include "shell/panel.h"
#include "shell/quit.h"
#include "shell/snapshot_event.h"
#include "shell/tray_menu.h"
#include "support/fake_hub.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace kiv::test {

using platform::headless::HeadlessApp;
using platform::headless::HeadlessBackend;

class ShellApp : public TestApp {
public:
    struct Options {
        core::Settings settings;
        core::RuntimeState runtime;
        core::LoginStatus login = core::LoginStatus::not_registered;
        bool panel = true;
        HeadlessBackend::Options backend;
        // How the shutdown at exit waits for a hub.
        shell::HubStopTimings timings;
    };

    ShellApp() : ShellApp(Options{}) {}
    explicit ShellApp(Options options) : TestApp(app_options(std::move(options))) {}

private:
    static TestAppOptions app_options(Options options) {
        TestAppOptions o;
        o.core.settings = std::move(options.settings);
        o.core.runtime = options.runtime;
        o.core.login = options.login;
        o.tray = true;
        o.panel_state = true;
        o.panel_clock = true;
        o.panel_window = options.panel;
        o.first_snapshot = true;
        o.shutdown = options.timings;
        o.backend = std::move(options.backend);
        return o;
    }
};

} // namespace kiv::test
