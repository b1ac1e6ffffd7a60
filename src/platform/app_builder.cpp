/*
 * Gathers the parts of an app through chained calls and then makes the app from them. The setters
 * move or copy their argument into a member and return the builder; plugin() and single_instance()
 * add to one ordered list, while the others replace what was set before. build() comes last: it
 * hands the whole builder to the App, then starts the plugins, then builds the menu.
 */
#include "platform/app_builder.h"

#include "platform/app.h"

namespace kiv::platform::ui {

// The empty init means there is no work to do at build time: the plugin is present by its name
// alone.
Plugin dialog_plugin() {
    return Plugin{"dialog", {}};
}
Plugin opener_plugin() {
    return Plugin{"opener", {}};
}

// Does not answer `unknown`, so a local call to a command nobody handles passes this check and is
// turned down later, when CallRouter finds no taker.
GrantCheck allow_all_local_grants() {
    return [](const CommandCall& call) {
        return call.local_content ? Grant::allowed : Grant::denied;
    };
}

AppBuilder& AppBuilder::identity(AppIdentity identity) {
    identity_ = std::move(identity);
    return *this;
}
AppBuilder& AppBuilder::plugin(Plugin plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}
AppBuilder& AppBuilder::single_instance(SecondInstanceHandler handler,
                                        SingleInstanceOptions options) {
    second_instance_ = std::move(handler);
    single_instance_options_ = std::move(options);
    // The list entry holds just the name, which fixes the place in the order; the handler and
    // options stay in their own members.
    plugins_.push_back(Plugin{"single-instance", {}});
    return *this;
}
AppBuilder& AppBuilder::app_menu(AppMenuBuilder builder) {
    app_menu_ = std::move(builder);
    return *this;
}
AppBuilder& AppBuilder::on_menu_event(MenuEventHandler handler) {
    on_menu_event_ = std::move(handler);
    return *this;
}
AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
    on_window_event_ = std::move(handler);
    return *this;
}
AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
    invoke_ = std::move(handler);
    return *this;
}
AppBuilder& AppBuilder::grants(GrantCheck check) {
    grants_ = std::move(check);
    return *this;
}
AppBuilder& AppBuilder::setup(SetupHandler handler) {
    setup_ = std::move(handler);
    return *this;
}
AppBuilder& AppBuilder::runtime_options(TaskRuntime::Options options) {
    runtime_options_ = options;
    return *this;
}
AppBuilder& AppBuilder::environment(Paths::Env env) {
    env_ = std::move(env);
    return *this;
}

base::Result<std::shared_ptr<App>> AppBuilder::build(std::unique_ptr<Backend> backend) {
    if (!backend) {
        return base::fail("no backend to run the app on");
    }
    // The shared_ptr must own the app before plugins or the menu builder see it, since
    // weak_from_this() gives nothing without an owner.
    std::shared_ptr<App> app(new App(*this, std::move(backend)));
    KIV_TRY(app->init_plugins(*this));
    // Runs after the plugins, so a plugin that fails ends the build before the menu builder is
    // called.
    if (app_menu_) {
        KIV_TRY_LET(menu, app_menu_(*app));
        KIV_TRY(app->set_app_menu(*menu));
    }
    return app;
}

} // namespace kiv::platform::ui
