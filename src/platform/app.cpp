/*
 * Builds the application's parts, wires them together and carries the app from setup through the
 * event loop to its end. Window, menu, dialog and event calls go to the part that owns the work,
 * while the lifecycle is handled here. The constructor makes the parts, init_plugins needs the
 * finished object, and run then does setup, replays early second launches and enters the loop.
 * Exit requests from any thread are posted to the main queue and meet in handle_exit_request and
 * begin_exit, where exiting_ lets only one exit go through. The code they settle on is what run
 * returns.
 */
#include "platform/app.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "platform/app_host.h"
#include "platform/call_router.h"
#include "platform/dialog_broker.h"
#include "platform/event_bus.h"
#include "platform/menu_registry.h"
#include "platform/posix/self_exec.h"
#include "platform/single_instance.h"
#include "platform/url_origin.h"
#include "platform/window_registry.h"

namespace kiv::platform::ui {

// Moves the handlers and grants out of the builder but leaves its plugins, environment and
// single-instance options, which init_plugins still reads. queue_ captures the raw backend
// pointer, so backend_ has to be declared, and so initialised, before it.
App::App(AppBuilder& builder, std::unique_ptr<Backend> backend)
    : main_thread_(std::this_thread::get_id()), identity_(builder.identity_),
      paths_(builder.identity_.identifier, builder.env_), setup_(std::move(builder.setup_)),
      second_instance_(std::move(builder.second_instance_)), backend_(std::move(backend)),
      host_(std::make_unique<AppHost>(*this)),
      runtime_(std::make_unique<TaskRuntime>(builder.runtime_options_)),
      queue_([backend = backend_.get()] { backend->wake(); }) {
    // Filled before has_plugin("dialog") is asked further down; otherwise the folder picker
    // command would not be registered.
    for (const Plugin& p : builder.plugins_) {
        plugin_names_.push_back(p.name);
    }
    // Without a captured image self_image_ stays null and construction goes on; a restart through
    // exit_process then prints an error and ends with 1.
    if (auto image = posix::capture_self_image()) {
        self_image_ = std::make_unique<posix::SelfImage>(std::move(*image));
    }
    // The windows' comings and goings reach the events that follow them
    // and, for the last window, the app's exit.
    WindowRegistry::Hooks hooks;
    hooks.exiting = [this] {
        return exiting_.load();
    };
    // No code is passed, which tells the run handler that nobody asked for a particular one; an
    // exit that goes ahead then uses 0.
    hooks.last_window_gone = [this] {
        handle_exit_request(std::nullopt);
    };
    // events_ is still null when these hooks are set up, because EventBus needs the registry
    // first. They capture this and look events_ up when called, so none of them may fire before it
    // is made.
    hooks.opened = [this](WindowId window, bool visible) {
        events_->window_opened(window, visible);
    };
    hooks.page_loaded = [this](WindowId window, std::uint64_t page) {
        events_->page_loaded(window, page);
    };
    hooks.closed = [this](WindowId window) {
        events_->window_closed(window);
    };
    hooks.state_replied = [this](WindowId window, std::uint64_t page, const std::string& event) {
        events_->state_replied(window, page, event);
    };
    windows_ = std::make_unique<WindowRegistry>(
        *this, *backend_, ids_, std::move(builder.on_window_event_), std::move(hooks));
    events_ = std::make_unique<EventBus>(*this, *windows_);
    menus_ =
        std::make_unique<MenuRegistry>(*this, *backend_, ids_, std::move(builder.on_menu_event_));
    dialogs_ = std::make_unique<DialogBroker>(*this, *backend_, ids_, *runtime_);
    // The framework commands the app answers itself.
    std::vector<CallRouter::FrameworkCommand> framework{
        {event_listen_command, std::bind_front(&EventBus::listen, events_.get())},
        {event_unlisten_command, std::bind_front(&EventBus::unlisten, events_.get())},
    };
    if (has_plugin("dialog")) {
        framework.push_back(
            {dialog_open_command, std::bind_front(&DialogBroker::open_for_page, dialogs_.get())});
    }
    // The bound framework commands hold raw pointers to events_ and dialogs_. calls_ is declared
    // after both, so it is destroyed before them.
    calls_ = std::make_unique<CallRouter>(*this, *windows_, std::move(builder.grants_),
                                          std::move(builder.invoke_), std::move(framework));
    // Comes last so that a backend calling into the host finds every part in place.
    backend_->attach(*host_);
}

// The body runs before any member is destroyed, so windows_, events_ and the other parts still
// exist while runtime_ shuts down.
App::~App() {
    release_single_instance();
    runtime_->shutdown();
    queue_.close();
}

// Separate from the constructor because weak_from_this() is empty until a shared_ptr owns the app.
// Plugins start in builder order and the first failure stops the rest, so a plugin listed before
// "single-instance" is initialised even in a launch that is then handed over.
base::Status App::init_plugins(AppBuilder& builder) {
    for (Plugin& plugin : builder.plugins_) {
        if (plugin.name == "single-instance") {
            const SingleInstanceOptions& options = builder.single_instance_options_;
            std::filesystem::path folder = options.folder.value_or(
                default_instance_folder(identity_.identifier, builder.env_));
            std::weak_ptr<App> weak = weak_from_this();
            // The callback holds a weak pointer, so the listener, which the app itself owns, does
            // not keep the app alive; a launch arriving after its end is dropped.
            auto claim = SingleInstance::claim(
                folder, this_launch(),
                [weak](HandOver launch) {
                    if (auto app = weak.lock()) {
                        app->second_launch(std::move(launch.args), std::move(launch.cwd));
                    }
                },
                options.answer_timeout);
            switch (claim.outcome) {
            case SingleInstance::Outcome::primary:
                single_instance_ = std::move(claim.instance);
                break;
            // Not being able to lock is no reason to refuse to start: the app runs on with
            // single_instance_ null.
            case SingleInstance::Outcome::unavailable:
                std::fprintf(stderr, "kiv-app: running without the single-instance lock: %s\n",
                             claim.error.c_str());
                break;
            case SingleInstance::Outcome::handed_over:
                if (options.exit_after_handover) {
                    end_second_launch(claim);
                }
                return base::fail("the app is running already; the launch was handed over to it");
            case SingleInstance::Outcome::hand_over_failed:
                if (options.exit_after_handover) {
                    end_second_launch(claim);
                }
                return base::fail("the running app did not answer: " + claim.error);
            }
            // Skips the generic step below, so an init function set on this plugin is not called.
            continue;
        }
        if (plugin.init) {
            if (auto st = plugin.init(*this); !st) {
                return base::fail("the plugin " + plugin.name + " could not start: " + st.error());
            }
        }
    }
    return {};
}

bool App::has_plugin(std::string_view name) const {
    return std::find(plugin_names_.begin(), plugin_names_.end(), name) != plugin_names_.end();
}

std::string App::content_origin() const {
    return backend_->content_origin();
}

// An unparsable URL gives an empty origin and is refused before the comparison, so it cannot match
// even an empty content origin. Only the app's side is lower-cased here, so a match needs
// url_origin to return lower case.
bool App::is_app_content(std::string_view url) const {
    std::string origin = url_origin(url);
    return !origin.empty() && origin == lower_ascii(content_origin());
}

// ---------------------------------------------------------------- lifecycle

int App::run(RunEventHandler on_run_event) {
    if (!on_main_thread() || ran_) {
        std::fprintf(stderr,
                     "kiv-app: the event loop runs once, on the thread that built the app\n");
        return 70;
    }
    ran_ = true;
    // Installed before setup, so an exit request handled while setup runs already reaches the run
    // handler.
    on_run_ = std::move(on_run_event);
    if (setup_) {
        // This failure stands if the handler ends without giving a status, as when it throws.
        base::Status setup = base::fail("the setup handler failed");
        run_handler_safely("setup", [&] { setup = setup_(*this); });
        if (!setup) {
            std::fprintf(stderr, "kiv-app: the app could not be set up: %s\n",
                         setup.error().c_str());
            // Set before the windows are destroyed, so that losing the last one does not raise an
            // exit request: handle_exit_request returns at once.
            exiting_ = true;
            queue_.close();
            for (const Window& w : windows()) {
                (void)backend_->destroy_window(w.id());
            }
            backend_->quit_loop();
            return 1;
        }
    }
    {
        std::lock_guard lock(launches_mutex_);
        setup_done_ = true;
    }
    decltype(pending_launches_) pending;
    {
        std::lock_guard lock(launches_mutex_);
        pending.swap(pending_launches_);
    }
    // Replays the launches held back during setup. They sit in a local list because second_launch
    // takes launches_mutex_ itself and would deadlock if it were still held.
    for (auto& [args, cwd] : pending) {
        second_launch(std::move(args), std::move(cwd));
    }
    // An exit may have been completed during setup, for instance by the last window going; the
    // loop is then not entered.
    if (!exiting_) {
        backend_->run_loop();
    }
    return exit_code_;
}

// run only returns restart_exit_code; the restart itself happens here. The lock is released first
// so the new image can claim it, and exec_self returns only on failure, which ends the process
// with 1.
void App::exit_process(int code) {
    if (code == restart_exit_code) {
        release_single_instance();
        if (self_image_) {
            base::Error error = posix::exec_self(*self_image_);
            std::fprintf(stderr, "kiv-app: %s\n", error.message.c_str());
        } else {
            std::fprintf(stderr, "kiv-app: the app cannot start itself again\n");
        }
        std::fflush(nullptr);
        ::_exit(1);
    }
    // _exit skips atexit handlers and stdio flushing, hence the explicit flush. The mask keeps the
    // low eight bits: 256 becomes 0 and -1 becomes 255.
    std::fflush(nullptr);
    ::_exit(code & 0xff);
}

// Posted even when called on the main thread, so it returns before the request is handled, and
// success does not mean the exit was accepted.
base::Status App::exit(int code) {
    return post([this, code] { handle_exit_request(code); });
}

base::Status App::restart() {
    return exit(restart_exit_code);
}

// The instance is kept after release, so exit_process and the destructor may each call release()
// on it. It is null without the plugin or the lock.
void App::release_single_instance() {
    if (single_instance_) {
        single_instance_->release();
    }
}

void App::handle_exit_request(std::optional<int> code) {
    if (exiting_) {
        return;
    }
    RunEvent event = RunEvent::exit_requested(code);
    if (on_run_) {
        run_handler_safely("run", [&] { on_run_(*this, event); });
    }
    // The handler sees a restart request too, but its prevent_exit() has no effect on it.
    const bool restart = code && *code == restart_exit_code;
    if (event.exit_prevented() && !restart) {
        return;
    }
    begin_exit(code.value_or(0));
}

void App::begin_exit(int code) {
    // The run handler may have led to a nested exit while it was being asked. The first to get
    // here sets the exit code, and the outer request stops at this check.
    if (exiting_.exchange(true)) {
        return;
    }
    exit_code_ = code;
    // From here on other threads get an error instead of waiting on a main
    // thread that is busy ending the app.
    queue_.close();
    RunEvent event = RunEvent::exit(code);
    if (on_run_) {
        run_handler_safely("run", [&] { on_run_(*this, event); });
    }
    dialogs_->end();
    // Takes the windows out of the registry before the backend destroys them, and drops event
    // state in between, so nothing is left registered for a window being torn down.
    const std::vector<WindowId> closing = windows_->take_all();
    events_->clear();
    for (WindowId window : closing) {
        (void)backend_->destroy_window(window);
    }
    backend_->quit_loop();
}

void App::reopen() {
    bool visible = false;
    for (const Window& w : windows()) {
        auto v = backend_->window_is_visible(w.id());
        // A window whose visibility cannot be read counts as hidden.
        visible = visible || (v && *v);
    }
    RunEvent event = RunEvent::reopen(visible);
    if (on_run_) {
        run_handler_safely("run", [&] { on_run_(*this, event); });
    }
}

base::Status App::post(Task task) {
    return queue_.post(std::move(task));
}

// Until setup is done a launch is only queued, and run replays it; if setup fails it is not
// delivered. Without a handler it is dropped silently. The mutex is let go before the handler is
// spawned.
void App::second_launch(std::vector<std::string> args, std::string cwd) {
    {
        std::lock_guard lock(launches_mutex_);
        if (!setup_done_) {
            pending_launches_.emplace_back(std::move(args), std::move(cwd));
            return;
        }
    }
    if (!second_instance_) {
        return;
    }
    (void)runtime_->spawn([weak = weak_from_this(), handler = second_instance_,
                           args = std::move(args), cwd = std::move(cwd)]() mutable {
        if (auto app = weak.lock()) {
            handler(*app, std::move(args), std::move(cwd));
        }
    });
}

// ---------------------------------------------------------------- windows

base::Result<Window> App::create_window(WindowOptions options, WindowEventHandler handler) {
    return windows_->create(std::move(options), std::move(handler));
}

std::optional<Window> App::get_window(std::string_view label) const {
    return windows_->get(label);
}

std::vector<Window> App::windows() const {
    return windows_->all();
}

// ---------------------------------------------------------------- menus, tray

base::Result<MenuItem> App::create_item(MenuItemSpec spec) {
    return menus_->create_item(std::move(spec));
}

base::Result<MenuItem> App::create_submenu(std::string text, const Menu& menu, bool enabled) {
    return menus_->create_submenu(std::move(text), menu, enabled);
}

base::Result<Menu> App::create_menu(const std::vector<MenuItem>& items) {
    return menus_->create_menu(items);
}

base::Status App::set_app_menu(const Menu& menu) {
    return menus_->set_app_menu(menu);
}

base::Result<Tray> App::create_tray(TrayOptions options) {
    return menus_->create_tray(std::move(options));
}

std::optional<Tray> App::tray_by_id(std::string_view id) const {
    return menus_->tray_by_id(id);
}

std::uint64_t App::menu_choices() const {
    return menus_->choices();
}

// ---------------------------------------------------------------- system

base::Result<std::vector<Monitor>> App::monitors() {
    // Capturing by reference holds on other threads too, since call_on_main waits until the lambda
    // has run or been dropped.
    return call_on_main([&]() { return backend_->monitors(); });
}

base::Result<std::optional<Monitor>> App::monitor_from_point(double x, double y) {
    KIV_TRY_LET(all, monitors());
    for (const Monitor& m : *all) {
        const double left = m.position.x;
        const double top = m.position.y;
        // Left and top edges belong to the monitor, right and bottom do not, so neighbours never
        // both match: with 1920-wide monitors at 0 and 1920, x = 1919.5 is on the first and x =
        // 1920 on the second. A point in no monitor gives an empty optional, not an error.
        if (x >= left && x < left + m.size.width && y >= top && y < top + m.size.height) {
            return std::optional<Monitor>(m);
        }
    }
    return std::optional<Monitor>();
}

base::Result<std::optional<Monitor>> App::primary_monitor() {
    KIV_TRY_LET(all, monitors());
    for (const Monitor& m : *all) {
        if (m.primary) {
            return std::optional<Monitor>(m);
        }
    }
    // No monitor flagged as primary is a success with an empty value; callers must check both
    // layers.
    return std::optional<Monitor>();
}

base::Status App::set_activation_policy(ActivationPolicy policy) {
    return call_on_main([&]() { return backend_->set_activation_policy(policy); });
}

base::Status App::show_message(MessageDialog dialog, UniqueFunction<void(DialogAnswer)> on_answer) {
    return dialogs_->show_message(std::move(dialog), std::move(on_answer));
}

base::Status App::pick_folder(FolderDialog dialog, UniqueFunction<void(FolderChoice)> on_choice) {
    return dialogs_->pick_folder(std::move(dialog), std::move(on_choice));
}

FolderChoice App::pick_folder_and_wait(FolderDialog dialog) {
    return dialogs_->pick_folder_and_wait(std::move(dialog));
}

// Runs on the calling thread, unlike the monitor calls, so a slow start of the other application
// holds up whoever called.
base::Status App::open_path(const std::filesystem::path& path) {
    return backend_->open_path(path);
}

base::Status App::open_url(const std::string& url) {
    return backend_->open_url(url);
}

// ---------------------------------------------------------------- IPC

base::Status App::emit(std::string_view event, std::string payload_json) {
    return events_->emit(event, std::move(payload_json));
}

base::Status App::emit_latest(std::string_view event, std::string payload_json) {
    return events_->emit_latest(event, std::move(payload_json));
}

base::Status App::send_to_page(WindowId window, std::uint64_t page, PageMessage message) {
    return windows_->send_to_page(window, page, std::move(message));
}

} // namespace kiv::platform::ui
