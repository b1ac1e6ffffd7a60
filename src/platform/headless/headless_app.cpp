/*
 * Runs an app on its own main thread and gives the caller an object to drive it from another one.
 * start() wraps the setup handler, launches the thread, then blocks until setup reports, the app
 * ends early or the timeout passes. Both threads share the app pointer, flags, exit code and start
 * error under mutex_, with changed_ as the signal.
 */
#include "platform/headless/headless_app.h"

#include "platform/posix/threads.h"

namespace kiv::platform::headless {

base::Result<std::unique_ptr<HeadlessApp>> HeadlessApp::start(ui::AppBuilder builder,
                                                              ui::RunEventHandler on_run) {
    return start(std::move(builder), std::move(on_run), Options{});
}

base::Result<std::unique_ptr<HeadlessApp>>
HeadlessApp::start(ui::AppBuilder builder, ui::RunEventHandler on_run, Options options) {
    std::unique_ptr<HeadlessApp> self(new HeadlessApp());
    HeadlessApp* raw = self.get();
    auto backend = std::make_unique<HeadlessBackend>(options.backend);
    raw->backend_ = backend.get();

    // Tell start() when setup is over, however it ended.
    ui::SetupHandler setup = std::move(builder.setup_handler());
    // A failed setup still sets started_, so the waiter wakes and finds start_error_; without a
    // handler, setup counts as succeeded.
    builder.setup([raw, setup = std::move(setup)](ui::App& app) {
        base::Status result = setup ? setup(app) : base::Status{};
        std::lock_guard lock(raw->mutex_);
        raw->started_ = true;
        if (!result) {
            raw->start_error_ = "the setup failed: " + result.error();
        }
        raw->changed_.notify_all();
        return result;
    });

    // The thread keeps only the raw pointer, so the object must outlive it; the join in the
    // destructor sees to that.
    auto thread = posix::start_named_thread(
        "kiv-app-main",
        [raw, builder = std::move(builder),
         backend = std::make_shared<std::unique_ptr<HeadlessBackend>>(std::move(backend)),
         on_run = std::move(on_run)]() mutable {
            auto app = builder.build(std::move(*backend));
            if (!app) {
                std::lock_guard lock(raw->mutex_);
                raw->start_error_ = app.error();
                raw->ended_ = true;
                raw->exit_code_ = 1;
                raw->changed_.notify_all();
                return;
            }
            {
                // Published before run(), so app_ is set by the time the loop takes tasks.
                std::lock_guard lock(raw->mutex_);
                raw->app_ = *app;
            }
            int code = (*app)->run(std::move(on_run));
            std::lock_guard lock(raw->mutex_);
            raw->ended_ = true;
            raw->exit_code_ = code;
            raw->changed_.notify_all();
        });
    if (!thread) {
        return base::fail("the headless main thread could not start: " + thread.error());
    }
    raw->main_ = std::move(*thread);

    std::unique_lock lock(raw->mutex_);
    if (!raw->changed_.wait_for(lock, options.start_timeout,
                                [&] { return raw->started_ || raw->ended_; })) {
        return base::fail("the headless app did not finish its setup in time");
    }
    // A failed build and a failed setup both arrive here; returning destroys self, which joins the
    // thread.
    if (raw->start_error_) {
        std::string error = *raw->start_error_;
        lock.unlock();
        return base::fail(error);
    }
    return self;
}

HeadlessApp::~HeadlessApp() {
    // terminate() goes through the event loop, so it must come before the join.
    if (running()) {
        (void)backend_->terminate(0);
    }
    if (main_.joinable()) {
        main_.join();
    }
    app_.reset();
}

std::optional<int> HeadlessApp::wait_exit(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return ended_; })) {
        return std::nullopt;
    }
    return exit_code_;
}

bool HeadlessApp::running() const {
    std::lock_guard lock(mutex_);
    // True from a successful build until run() returns, even before the loop starts.
    return !ended_ && app_ != nullptr;
}

} // namespace kiv::platform::headless
