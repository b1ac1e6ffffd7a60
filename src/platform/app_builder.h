#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/backend.h"
#include "platform/ipc.h"
#include "platform/menu.h"
#include "platform/paths.h"
#include "platform/task_runtime.h"
#include "platform/window.h"

namespace kiv::platform::ui {

class App;

using SetupHandler = std::function<base::Status(App&)>;
using AppMenuBuilder = std::function<base::Result<Menu>(App&)>;
using SecondInstanceHandler =
    std::function<void(App&, std::vector<std::string> args, std::string cwd)>;

struct AppIdentity {
    // Names the app's folders and its single-instance socket.
    std::string identifier = "com.kiv.app";
    std::string product_name = "kiv";
    std::string version;
};

// A plugin: a name the app and its backend can ask about, and work done
// when the app is built, in the order the plugins were added.
struct Plugin {
    std::string name;
    std::function<base::Status(App&)> init;
};

// Message dialogs and the folder picker, also for pages
// ("plugin:dialog|open"); the desktop backend also turns the pages'
// alert() and confirm() into native dialogs.
Plugin dialog_plugin();
// Opening files and URLs with the system; the desktop backend also hands
// the pages' external link clicks to it.
Plugin opener_plugin();

struct SingleInstanceOptions {
    // The private folder of the lock and the socket. Default:
    // $XDG_RUNTIME_DIR/<identifier>, or /tmp/<identifier>-<uid> without it.
    std::optional<std::filesystem::path> folder;
    // A second launch ends its process once the running app has the
    // message; tests keep it alive and get an error from build() instead.
    bool exit_after_handover = true;
    std::chrono::milliseconds answer_timeout = std::chrono::seconds(5);
};

// Whether a call may reach its handler: `unknown` when the command is
// granted to no window at all (the call is rejected as not found).
enum class Grant { allowed, denied, unknown };
using GrantCheck = std::function<Grant(const CommandCall&)>;
GrantCheck allow_all_local_grants();

class AppBuilder {
public:
    AppBuilder& identity(AppIdentity identity);
    AppBuilder& plugin(Plugin plugin);
    // Adds the single-instance plugin at this point of the plugin order.
    // A second launch hands its arguments and working folder to the running
    // app, whose `handler` gets them on a thread of the task runtime (never
    // before the setup handler has returned), and ends.
    AppBuilder& single_instance(SecondInstanceHandler handler, SingleInstanceOptions options = {});
    // Builds the application menu while the app is built; its failure is a
    // failure of build().
    AppBuilder& app_menu(AppMenuBuilder builder);
    AppBuilder& on_menu_event(MenuEventHandler handler);
    // Sees every event of every window, after the window's own handler.
    AppBuilder& on_window_event(WindowEventHandler handler);
    AppBuilder& invoke_handler(InvokeHandler handler);
    // Without grants every command is refused.
    AppBuilder& grants(GrantCheck check);
    // Runs once on the main thread when run() starts, before any other
    // handler; its failure ends run() with a failure status.
    AppBuilder& setup(SetupHandler handler);
    AppBuilder& runtime_options(TaskRuntime::Options options);
    AppBuilder& environment(Paths::Env env);

    SetupHandler& setup_handler() { return setup_; }

    // Makes the app on the calling thread, which becomes its main thread.
    base::Result<std::shared_ptr<App>> build(std::unique_ptr<Backend> backend);

private:
    friend class App;
    AppIdentity identity_;
    std::vector<Plugin> plugins_;
    SecondInstanceHandler second_instance_;
    SingleInstanceOptions single_instance_options_;
    AppMenuBuilder app_menu_;
    MenuEventHandler on_menu_event_;
    WindowEventHandler on_window_event_;
    InvokeHandler invoke_;
    GrantCheck grants_;
    SetupHandler setup_;
    TaskRuntime::Options runtime_options_;
    Paths::Env env_ = Paths::process_env;
};

} // namespace kiv::platform::ui
