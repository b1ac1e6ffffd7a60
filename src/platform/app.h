#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "platform/app_builder.h"
#include "platform/app_parts.h"
#include "platform/backend.h"
#include "platform/dialog.h"
#include "platform/ipc.h"
#include "platform/main_queue.h"
#include "platform/menu.h"
#include "platform/paths.h"
#include "platform/task_runtime.h"
#include "platform/tray.h"
#include "platform/ui_types.h"
#include "platform/unique_function.h"
#include "platform/window.h"

namespace kiv::platform::posix {
struct SelfImage;
}

namespace kiv::platform::ui {

class SingleInstance;
class AppHost;
class CallRouter;
class DialogBroker;
class EventBus;
class MenuRegistry;
class WindowRegistry;

// An event of the app's run as a whole, delivered on the main thread.
class RunEvent {
public:
    enum class Kind { exit_requested, exit, reopen };

    static RunEvent exit_requested(std::optional<int> code) {
        RunEvent e(Kind::exit_requested);
        e.code_ = code;
        return e;
    }
    static RunEvent exit(int code) {
        RunEvent e(Kind::exit);
        e.code_ = code;
        return e;
    }
    static RunEvent reopen(bool has_visible_windows) {
        RunEvent e(Kind::reopen);
        e.has_visible_windows_ = has_visible_windows;
        return e;
    }

    Kind kind() const { return kind_; }
    // exit_requested: the code asked for (none when the loop asks by itself,
    // as when the last window has closed); exit: the code the app ends with.
    std::optional<int> exit_code() const { return code_; }
    // reopen: whether any window is visible.
    bool has_visible_windows() const { return has_visible_windows_; }

    // exit_requested: keeps the app running. A request with the restart
    // code cannot be refused.
    void prevent_exit() { prevented_ = true; }
    bool exit_prevented() const { return prevented_; }

private:
    explicit RunEvent(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::optional<int> code_;
    bool has_visible_windows_ = false;
    bool prevented_ = false;
};

class App;

using RunEventHandler = std::function<void(App&, RunEvent&)>;

// The framework commands the app answers itself, ahead of the invoke
// handler: following events, and the folder picker of the dialog plugin.
// The app's command table grants them to windows like its own commands.
inline constexpr std::string_view event_listen_command = "plugin:event|listen";
inline constexpr std::string_view event_unlisten_command = "plugin:event|unlisten";
inline constexpr std::string_view dialog_open_command = "plugin:dialog|open";

// The application handle. It lives until the process ends (tests end it);
// handlers get it by reference, threads that need it longer keep
// shared_from_this(). Unless said otherwise an operation may be called from
// any thread: window, menu, tray, monitor and activation calls run on the
// main thread, and a caller on another thread waits for them, so it must
// not hold a lock the main thread may be waiting for.
class App : public std::enable_shared_from_this<App> {
public:
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // --- lifecycle ---

    // Runs the setup handler and then the event loop on the main thread
    // until the app exits; returns the exit code (restart_exit_code when a
    // restart was asked for).
    int run(RunEventHandler on_run_event = {});
    // Ends the process with `code`, or with restart_exit_code starts it
    // again in place (same process id, the single-instance lock released
    // first).
    [[noreturn]] void exit_process(int code);
    // Asks the event loop to exit with `code`; the run handler sees the
    // request. Fails when the loop has ended already.
    base::Status exit(int code);
    // exit(restart_exit_code).
    base::Status restart();
    // Releases the single-instance lock (before a restart by other means).
    void release_single_instance();

    // --- the main thread ---

    bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
    // Runs `task` on the main thread after the tasks posted before it.
    // Never waits; fails once the loop is ending.
    base::Status post(Task task);
    // Runs `f` on the main thread and returns its result (at once when
    // called there). `f` returns a Status or a Result; the call fails with
    // "the event loop has ended" when the loop ends before `f` ran.
    template <class F>
    auto call_on_main(F f) -> std::invoke_result_t<F&>;

    // --- windows ---

    // `handler` sees this window's events before the app-wide handler.
    base::Result<Window> create_window(WindowOptions options, WindowEventHandler handler = {});
    std::optional<Window> get_window(std::string_view label) const;
    // Every window, in the order they were made.
    std::vector<Window> windows() const;

    // --- menus and tray ---

    base::Result<MenuItem> create_item(MenuItemSpec spec);
    base::Result<MenuItem> create_submenu(std::string text, const Menu& menu, bool enabled = true);
    base::Result<Menu> create_menu(const std::vector<MenuItem>& items = {});
    base::Status set_app_menu(const Menu& menu);
    base::Result<Tray> create_tray(TrayOptions options);
    std::optional<Tray> tray_by_id(std::string_view id) const;
    // How many menu items the user has chosen so far: a chosen check item
    // may have toggled its own mark.
    std::uint64_t menu_choices() const;

    // --- system ---

    base::Result<std::vector<Monitor>> monitors();
    // The monitor whose area holds the point (physical pixels).
    base::Result<std::optional<Monitor>> monitor_from_point(double x, double y);
    base::Result<std::optional<Monitor>> primary_monitor();
    base::Status set_activation_policy(ActivationPolicy policy);

    // Shows a message dialog and returns at once; `on_answer` runs once on
    // a worker thread with the answer. A dialog that cannot be shown is
    // dropped, and its callback with it.
    base::Status show_message(MessageDialog dialog,
                              UniqueFunction<void(DialogAnswer)> on_answer = {});
    // Shows the folder picker and returns at once; `on_choice` runs once on
    // a worker thread.
    base::Status pick_folder(FolderDialog dialog, UniqueFunction<void(FolderChoice)> on_choice);
    // Shows the folder picker and waits for the user; not on the main thread.
    FolderChoice pick_folder_and_wait(FolderDialog dialog);

    // Open with the user's default application; wait until it has started.
    base::Status open_path(const std::filesystem::path& path);
    base::Status open_url(const std::string& url);

    const Paths& paths() const { return paths_; }
    const AppIdentity& identity() const { return identity_; }
    TaskRuntime& runtime() { return *runtime_; }
    bool has_plugin(std::string_view name) const;
    const std::vector<std::string>& plugins() const { return plugin_names_; }

    // Where the app's own content comes from, and whether a URL is from
    // there (same scheme and host).
    std::string content_origin() const;
    bool is_app_content(std::string_view url) const;

    // --- IPC ---

    // Sends an event to every page that listens for it. Only queues.
    base::Status emit(std::string_view event, std::string payload_json);
    // Sends an event whose payload is the whole current state, so only the
    // newest one matters: a hidden window gets none until it is shown, and
    // then the newest before it is drawn; a payload equal to the last one
    // the page got is not sent again; a waiting one is replaced by a newer
    // one. Only queues.
    base::Status emit_latest(std::string_view event, std::string payload_json);

    // Hands a message to a page's current document; "the page is gone" once
    // the window is destroyed or the page was replaced. Only queues.
    base::Status send_to_page(WindowId window, std::uint64_t page, PageMessage message);

    // For the single-instance listener and test drivers: a second launch
    // with its arguments and working folder.
    void second_launch(std::vector<std::string> args, std::string cwd);

private:
    friend class AppBuilder;
    friend class AppHost;
    friend class Window;
    friend class Menu;
    friend class MenuItem;
    friend class Tray;

    explicit App(AppBuilder& builder, std::unique_ptr<Backend> backend);
    base::Status init_plugins(AppBuilder& builder);

    // For the handles of windows, menus, items and the tray.
    WindowRegistry& window_registry() { return *windows_; }
    MenuRegistry& menu_registry() { return *menus_; }

    // Main thread.
    void handle_exit_request(std::optional<int> code);
    void begin_exit(int code);
    void reopen();

    const std::thread::id main_thread_;
    AppIdentity identity_;
    Paths paths_;
    std::vector<std::string> plugin_names_;
    SetupHandler setup_;
    SecondInstanceHandler second_instance_;
    RunEventHandler on_run_;

    std::unique_ptr<Backend> backend_;
    std::unique_ptr<AppHost> host_;
    std::unique_ptr<TaskRuntime> runtime_;
    MainQueue queue_;
    std::unique_ptr<SingleInstance> single_instance_;
    std::unique_ptr<posix::SelfImage> self_image_;

    IdSource ids_;
    std::atomic<bool> exiting_{false};
    bool ran_ = false;
    int exit_code_ = 0;

    // The parts the app is a front for. Each keeps its own lock, if it has
    // one, and lets it go before it calls another part or a handler.
    std::unique_ptr<WindowRegistry> windows_;
    std::unique_ptr<EventBus> events_;
    std::unique_ptr<MenuRegistry> menus_;
    std::unique_ptr<DialogBroker> dialogs_;
    std::unique_ptr<CallRouter> calls_;

    std::mutex launches_mutex_;
    bool setup_done_ = false;
    std::vector<std::pair<std::vector<std::string>, std::string>> pending_launches_;
};

namespace detail {

template <class R>
struct ResultValue;
template <class T>
struct ResultValue<base::Result<T>> {
    using type = T;
};

} // namespace detail

template <class F>
auto App::call_on_main(F f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    using V = typename detail::ResultValue<R>::type;
    if (on_main_thread()) {
        return f();
    }
    auto state = std::make_shared<platform::detail::JoinState<V>>();
    struct Runner {
        F f;
        std::shared_ptr<platform::detail::JoinState<V>> state;
        Runner(F fn, std::shared_ptr<platform::detail::JoinState<V>> st)
            : f(std::move(fn)), state(std::move(st)) {}
        Runner(Runner&&) noexcept = default;
        Runner& operator=(Runner&&) = delete;
        ~Runner() {
            if (state) {
                state->set(base::fail("the event loop has ended"));
            }
        }
        void operator()() {
            auto st = std::move(state);
            try {
                st->set(f());
            } catch (...) {
                st->set(base::fail("the main-thread call failed: " +
                                   platform::detail::describe_exception(std::current_exception())));
            }
        }
    };
    KIV_TRY(post(Task(Runner(std::move(f), state))));
    return Join<V>(state).wait();
}

} // namespace kiv::platform::ui
