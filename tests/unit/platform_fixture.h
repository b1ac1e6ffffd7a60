#pragma once

#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/app.h"
#include "platform/headless/headless_app.h"
#include "support/journal.h"

namespace kiv::platform::test_support {

using kiv::test::Journal;

// A gate that threads wait at until the test opens it.
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// A builder with every command let through, as most tests want.
inline ui::AppBuilder test_builder() {
    ui::AppBuilder builder;
    builder.identity(ui::AppIdentity{"com.kiv.test", "kiv", "0.0.1"});
    builder.grants(ui::allow_all_local_grants());
    return builder;
}

inline std::unique_ptr<headless::HeadlessApp>
start(ui::AppBuilder builder, ui::RunEventHandler on_run = {},
      headless::HeadlessBackend::Options options = {}) {
    headless::HeadlessApp::Options app_options;
    app_options.backend = std::move(options);
    auto app = headless::HeadlessApp::start(std::move(builder), std::move(on_run), app_options);
    EXPECT_TRUE(app) << (app ? "" : app.error());
    return app ? std::move(*app) : nullptr;
}

// A run handler that keeps the app alive when the loop asks by itself.
inline ui::RunEventHandler stay_in_tray() {
    return [](ui::App&, ui::RunEvent& event) {
        if (event.kind() == ui::RunEvent::Kind::exit_requested && !event.exit_code()) {
            event.prevent_exit();
        }
    };
}

inline ui::WindowOptions window_options(std::string label, bool visible = true,
                                        bool focused = true) {
    ui::WindowOptions options;
    options.label = std::move(label);
    options.title = "test";
    options.visible = visible;
    options.focused = focused;
    return options;
}

} // namespace kiv::platform::test_support
