#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/result.h"
#include "platform/app.h"
#include "platform/headless/headless_backend.h"

namespace kiv::platform::headless {

// An app on the headless backend, running on a main thread of its own:
// start() builds it there, runs the setup handler and returns once setup
// has finished; the event loop then runs until the app exits. Tests and the
// test host drive it through backend() and app().
class HeadlessApp {
public:
    struct Options {
        HeadlessBackend::Options backend;
        std::chrono::milliseconds start_timeout = std::chrono::seconds(20);
    };

    static base::Result<std::unique_ptr<HeadlessApp>> start(ui::AppBuilder builder,
                                                            ui::RunEventHandler on_run = {});
    static base::Result<std::unique_ptr<HeadlessApp>>
    start(ui::AppBuilder builder, ui::RunEventHandler on_run, Options options);

    // Ends the app if it still runs (as the session ending would) and waits
    // for its main thread.
    ~HeadlessApp();
    HeadlessApp(const HeadlessApp&) = delete;
    HeadlessApp& operator=(const HeadlessApp&) = delete;

    ui::App& app() { return *app_; }
    std::shared_ptr<ui::App> handle() { return app_; }
    HeadlessBackend& backend() { return *backend_; }

    // The exit code once run() has returned; none while it runs past
    // `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    bool running() const;

private:
    HeadlessApp() = default;

    std::shared_ptr<ui::App> app_;
    HeadlessBackend* backend_ = nullptr;
    std::thread main_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false;
    bool ended_ = false;
    int exit_code_ = 0;
    std::optional<std::string> start_error_;
};

} // namespace kiv::platform::headless
