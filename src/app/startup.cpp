/*
 * Takes the process from its start options to the event loop and ends it with the loop's exit
 * code. run builds the context, lets a copy that is already running take over, wires up the
 * builder, and only then creates the backend and the app. A failure in these steps is printed to
 * stderr and ends the process with status 1. One shared Services object ties together the handlers
 * for menu events, window events, commands, set-up, run events and second launches.
 */
#include "app/startup.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "commands/dispatcher.h"
#include "platform/posix/threads.h"
#include "platform/single_instance.h"
#include "shell/app_menu.h"
#include "shell/run_events.h"
#include "shell/window_events.h"
#include "update/updates.h"

namespace kiv::app {

namespace {

// _Exit runs no atexit handlers or static destructors and need not flush stdio, so the streams are
// flushed by hand first.
[[noreturn]] void fail_start(const std::string& message) {
    std::fprintf(stderr, "kiv could not start: %s\n", message.c_str());
    std::fflush(nullptr);
    std::_Exit(1);
}

} // namespace

void on_second_instance(ui::App& app, const shell::Services& services, std::vector<std::string>,
                        std::string) {
    // This runs in the copy that is already up. The second launch's arguments and working folder
    // are ignored: launching again only brings up the main UI.
    shell::show_main_ui(app, services);
}

ui::AppBuilder make_app_builder(const context::AppContext& context, shell::SetupOptions setup,
                                std::shared_ptr<shell::Services> services,
                                ui::SingleInstanceOptions single_instance) {
    ui::AppBuilder builder;
    builder.identity(ui::AppIdentity{std::string(context.identifier),
                                     std::string(context.product_name),
                                     std::string(context.version)});
    builder.single_instance(
        [services](ui::App& app, std::vector<std::string> args, std::string cwd) {
            on_second_instance(app, *services, std::move(args), std::move(cwd));
        },
        std::move(single_instance));
    builder.plugin(ui::dialog_plugin());
    builder.plugin(ui::opener_plugin());
    builder.app_menu(shell::build_app_menu);
    builder.on_menu_event(shell::menu_event_handler(services));
    builder.on_window_event(shell::window_event_handler(services));
    builder.invoke_handler(commands::invoke_handler(services));
    builder.grants(commands::grant_check());
    setup.updater = update::UpdaterConfig{context.plugins, std::string(context::download_host())};
    // Must stay the last use of both setup and services, as they are moved from here. The updater
    // has to be set before this line, and a handler added after it would capture an empty services
    // pointer.
    builder.setup(shell::make_setup_handler(std::move(setup), std::move(services)));
    return builder;
}

void run(StartOptions options) {
    if (options.assets == nullptr || !options.make_backend) {
        fail_start("the app was started without its front end or backend");
    }
    std::optional<context::AppContext> context;
    // The lambda fills the local context by reference, and the result is read right after the
    // call.
    base::Status made =
        platform::posix::run_on_thread_with_stack("kiv-app-context", context_thread_stack, [&] {
            context = context::make_app_context(*options.assets);
        });
    if (!made || !context) {
        std::fprintf(stderr, "kiv-app: the application context could not be built: %s\n",
                     made ? "no context" : made.error().c_str());
        std::fflush(nullptr);
        std::_Exit(1);
    }

    // A second launch hands over before it asks for a display: the running
    // copy shows the window, and this one needs none.
    if (options.single_instance.exit_after_handover) {
        // A folder given in the options wins over the default one derived from the identifier.
        // These options are read here before they are moved into the builder below.
        const std::filesystem::path folder = options.single_instance.folder.value_or(
            ui::default_instance_folder(std::string(context->identifier), ui::Paths::process_env));
        if (auto claim = ui::SingleInstance::hand_over_if_running(
                folder, ui::this_launch(), options.single_instance.answer_timeout)) {
            ui::end_second_launch(*claim);
        }
    }

    auto services = std::make_shared<shell::Services>();
    ui::AppBuilder builder = make_app_builder(*context, std::move(options.setup), services,
                                              std::move(options.single_instance));
    base::Result<std::unique_ptr<ui::Backend>> backend = options.make_backend(*context);
    if (!backend) {
        fail_start(backend.error());
    }
    base::Result<std::shared_ptr<ui::App>> app = builder.build(std::move(*backend));
    if (!app) {
        fail_start(app.error());
    }
    // The hook sees the finished app and its services before the event loop starts.
    if (options.on_built) {
        options.on_built(*app, services);
    }
    const int code = (*app)->run(shell::run_event_handler(services));
    (*app)->exit_process(code);
}

} // namespace kiv::app
