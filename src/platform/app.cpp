#include "platform/app.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/ipc_args.h"
#include "platform/posix/self_exec.h"
#include "platform/single_instance.h"
#include "platform/url_origin.h"

namespace kiv::platform::ui {

namespace {

bool valid_label(std::string_view label) {
    if (label.empty()) {
        return false;
    }
    return std::all_of(label.begin(), label.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '/' || c == ':' || c == '_';
    });
}

// Event names: letters, digits and "-", "/", ":", "_" ("kiv-app://snapshot").
bool valid_event_name(std::string_view name) {
    return valid_label(name);
}

base::Error window_gone(const std::string& label) {
    return base::fail("the window " + label + " is gone");
}

} // namespace

Plugin dialog_plugin() {
    return Plugin{"dialog", {}};
}
Plugin opener_plugin() {
    return Plugin{"opener", {}};
}

GrantCheck allow_all_local_grants() {
    return [](const CommandCall& call) {
        return call.local_content ? Grant::allowed : Grant::denied;
    };
}

// ---------------------------------------------------------------- builder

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
    std::shared_ptr<App> app(new App(*this, std::move(backend)));
    KIV_TRY(app->init_plugins(*this));
    if (app_menu_) {
        KIV_TRY_LET(menu, app_menu_(*app));
        KIV_TRY(app->set_app_menu(*menu));
    }
    return app;
}

// ---------------------------------------------------------------- host

// The backend's way into the app.
class App::Host final : public BackendHost {
public:
    explicit Host(App& app) : app_(app) {}

    void run_posted_tasks() override { app_.queue_.run_pending(); }

    void window_close_requested(WindowId window) override {
        (void)app_.post([app = &app_, window] { app->handle_close_request(window); });
    }
    void window_destroyed(WindowId window) override {
        auto record = app_.window_record(window);
        if (record) {
            app_.remove_window(window);
            app_.deliver_window_event_later(*record, WindowEvent::Kind::destroyed);
        }
    }
    void window_focus_changed(WindowId window, bool focused) override {
        auto record = app_.window_record(window);
        if (record) {
            app_.deliver_window_event_later(*record, focused ? WindowEvent::Kind::focused
                                                             : WindowEvent::Kind::unfocused);
        }
    }
    void window_visibility_changed(WindowId window, bool visible) override {
        {
            std::lock_guard lock(app_.windows_mutex_);
            auto it = std::find_if(app_.windows_.begin(), app_.windows_.end(),
                                   [&](const WindowRecord& w) { return w.id == window; });
            if (it == app_.windows_.end() || it->visible == visible) {
                return;
            }
            it->visible = visible;
        }
        // At once, not posted: the page gets the newest state before the
        // window is drawn.
        if (visible) {
            app_.flush_latest(window);
        }
    }
    void page_loaded(WindowId window) override {
        std::lock_guard lock(app_.windows_mutex_);
        for (auto& w : app_.windows_) {
            if (w.id == window) {
                ++w.page;
                w.listeners.clear();
                w.latest.clear();
            }
        }
    }
    void ipc_call(WindowId window, bool local_content, IncomingCall call) override {
        app_.handle_ipc(window, local_content, std::move(call));
    }
    void page_took(WindowId window, std::size_t messages) override {
        app_.page_took(window, messages);
    }
    void menu_item_chosen(ItemId item) override {
        std::string id;
        {
            std::lock_guard lock(app_.menus_mutex_);
            auto it = app_.items_.find(item);
            if (it == app_.items_.end() || (it->second.kind != MenuItemKind::normal &&
                                            it->second.kind != MenuItemKind::check)) {
                return;
            }
            id = it->second.id;
        }
        app_.menu_choices_.fetch_add(1);
        (void)app_.post([app = &app_, id = std::move(id)] {
            if (app->on_menu_event_) {
                app->run_handler_safely("menu", [&] { app->on_menu_event_(*app, MenuEvent{id}); });
            }
        });
    }
    void tray_event(TrayId tray, const TrayEvent& event) override {
        TrayEventHandler handler;
        {
            std::lock_guard lock(app_.menus_mutex_);
            for (const auto& t : app_.trays_) {
                if (t.tray == tray) {
                    handler = t.handler;
                }
            }
        }
        if (handler) {
            (void)app_.post([app = &app_, handler = std::move(handler), event] {
                app->run_handler_safely("tray", [&] { handler(*app, event); });
            });
        }
    }
    void dialog_answered(DialogId dialog, DialogAnswer answer) override {
        UniqueFunction<void(DialogAnswer)> callback;
        {
            std::lock_guard lock(app_.dialogs_mutex_);
            auto it = app_.message_dialogs_.find(dialog);
            if (it == app_.message_dialogs_.end()) {
                return;
            }
            callback = std::move(it->second);
            app_.message_dialogs_.erase(it);
        }
        if (callback) {
            (void)app_.runtime_->spawn(
                [callback = std::move(callback), answer = std::move(answer)]() mutable {
                    callback(std::move(answer));
                });
        }
    }
    void folder_chosen(DialogId dialog, FolderChoice choice) override {
        UniqueFunction<void(FolderChoice)> callback;
        {
            std::lock_guard lock(app_.dialogs_mutex_);
            auto it = app_.folder_dialogs_.find(dialog);
            if (it == app_.folder_dialogs_.end()) {
                return;
            }
            callback = std::move(it->second);
            app_.folder_dialogs_.erase(it);
        }
        if (!callback) {
            return;
        }
        (void)app_.runtime_->spawn(
            [callback = std::move(callback), choice = std::move(choice)]() mutable {
                callback(std::move(choice));
            });
    }
    void reopen_requested() override {
        (void)app_.post([app = &app_] {
            bool visible = false;
            for (const Window& w : app->windows()) {
                auto v = app->backend_->window_is_visible(w.id());
                visible = visible || (v && *v);
            }
            RunEvent event = RunEvent::reopen(visible);
            if (app->on_run_) {
                app->run_handler_safely("run", [&] { app->on_run_(*app, event); });
            }
        });
    }
    void exit_requested(std::optional<int> code) override {
        (void)app_.post([app = &app_, code] { app->handle_exit_request(code); });
    }
    void terminate(int code) override { app_.begin_exit(code); }

private:
    App& app_;
};

// ---------------------------------------------------------------- app

App::App(AppBuilder& builder, std::unique_ptr<Backend> backend)
    : main_thread_(std::this_thread::get_id()), identity_(builder.identity_),
      paths_(builder.identity_.identifier, builder.env_),
      on_menu_event_(std::move(builder.on_menu_event_)),
      on_window_event_(std::move(builder.on_window_event_)), invoke_(std::move(builder.invoke_)),
      grants_(std::move(builder.grants_)), setup_(std::move(builder.setup_)),
      second_instance_(std::move(builder.second_instance_)), backend_(std::move(backend)),
      host_(std::make_unique<Host>(*this)),
      runtime_(std::make_unique<TaskRuntime>(builder.runtime_options_)),
      queue_([backend = backend_.get()] { backend->wake(); }) {
    for (const Plugin& p : builder.plugins_) {
        plugin_names_.push_back(p.name);
    }
    if (auto image = posix::capture_self_image()) {
        self_image_ = std::make_unique<posix::SelfImage>(std::move(*image));
    }
    backend_->attach(*host_);
}

App::~App() {
    release_single_instance();
    runtime_->shutdown();
    queue_.close();
}

base::Status App::init_plugins(AppBuilder& builder) {
    for (Plugin& plugin : builder.plugins_) {
        if (plugin.name == "single-instance") {
            const SingleInstanceOptions& options = builder.single_instance_options_;
            std::filesystem::path folder = options.folder.value_or(
                default_instance_folder(identity_.identifier, builder.env_));
            std::weak_ptr<App> weak = weak_from_this();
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

bool App::is_app_content(std::string_view url) const {
    std::string origin = url_origin(url);
    return !origin.empty() && origin == lower_ascii(content_origin());
}

void App::run_handler_safely(const char* what, const std::function<void()>& body) {
    try {
        body();
    } catch (...) {
        std::fprintf(stderr, "kiv-app: the %s handler failed: %s\n", what,
                     platform::detail::describe_exception(std::current_exception()).c_str());
    }
}

// ---------------------------------------------------------------- lifecycle

int App::run(RunEventHandler on_run_event) {
    if (!on_main_thread() || ran_) {
        std::fprintf(stderr,
                     "kiv-app: the event loop runs once, on the thread that built the app\n");
        return 70;
    }
    ran_ = true;
    on_run_ = std::move(on_run_event);
    if (setup_) {
        base::Status setup = base::fail("the setup handler failed");
        run_handler_safely("setup", [&] { setup = setup_(*this); });
        if (!setup) {
            std::fprintf(stderr, "kiv-app: the app could not be set up: %s\n",
                         setup.error().c_str());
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
    for (auto& [args, cwd] : pending) {
        second_launch(std::move(args), std::move(cwd));
    }
    if (!exiting_) {
        backend_->run_loop();
    }
    return exit_code_;
}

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
    std::fflush(nullptr);
    ::_exit(code & 0xff);
}

base::Status App::exit(int code) {
    return post([this, code] { handle_exit_request(code); });
}

base::Status App::restart() {
    return exit(restart_exit_code);
}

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
    const bool restart = code && *code == restart_exit_code;
    if (event.exit_prevented() && !restart) {
        return;
    }
    begin_exit(code.value_or(0));
}

void App::begin_exit(int code) {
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
    {
        std::lock_guard lock(dialogs_mutex_);
        message_dialogs_.clear();
    }
    std::map<DialogId, UniqueFunction<void(FolderChoice)>> folders;
    {
        std::lock_guard lock(dialogs_mutex_);
        folders.swap(folder_dialogs_);
    }
    for (auto& [id, callback] : folders) {
        callback(base::fail("the app is quitting"));
    }
    std::vector<WindowRecord> closing;
    {
        std::lock_guard lock(windows_mutex_);
        closing.swap(windows_);
    }
    for (const WindowRecord& w : closing) {
        (void)backend_->destroy_window(w.id);
    }
    backend_->quit_loop();
}

base::Status App::post(Task task) {
    return queue_.post(std::move(task));
}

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

std::optional<App::WindowRecord> App::window_record(WindowId id) const {
    std::lock_guard lock(windows_mutex_);
    for (const auto& w : windows_) {
        if (w.id == id) {
            return w;
        }
    }
    return std::nullopt;
}

base::Result<Window> App::create_window(WindowOptions options, WindowEventHandler handler) {
    return call_on_main([&]() -> base::Result<Window> {
        if (exiting_) {
            return base::fail("the app is quitting");
        }
        if (!valid_label(options.label)) {
            return base::fail("invalid window label: \"" + options.label + "\"");
        }
        const WindowId id = next_id();
        {
            std::lock_guard lock(windows_mutex_);
            for (const auto& w : windows_) {
                if (w.label == options.label) {
                    return base::fail("a window labelled " + options.label + " exists already");
                }
            }
            windows_.push_back(
                WindowRecord{id, options.label, std::move(handler), 1, {}, 1, options.visible, {}});
        }
        if (auto made = backend_->create_window(id, options); !made) {
            remove_window(id);
            return std::move(made).take_error();
        }
        return Window(weak_from_this(), id, options.label);
    });
}

std::optional<Window> App::get_window(std::string_view label) const {
    std::lock_guard lock(windows_mutex_);
    for (const auto& w : windows_) {
        if (w.label == label) {
            return Window(std::const_pointer_cast<App>(shared_from_this()), w.id, w.label);
        }
    }
    return std::nullopt;
}

std::vector<Window> App::windows() const {
    std::vector<Window> out;
    std::lock_guard lock(windows_mutex_);
    for (const auto& w : windows_) {
        out.emplace_back(std::const_pointer_cast<App>(shared_from_this()), w.id, w.label);
    }
    return out;
}

void App::remove_window(WindowId id) {
    {
        std::lock_guard lock(windows_mutex_);
        windows_.erase(std::remove_if(windows_.begin(), windows_.end(),
                                      [id](const WindowRecord& w) { return w.id == id; }),
                       windows_.end());
    }
    // Whatever the page had not taken went with the window.
    std::deque<std::shared_ptr<void>> gone;
    std::lock_guard lock(in_page_mutex_);
    if (auto it = in_page_.find(id); it != in_page_.end()) {
        gone.swap(it->second);
        in_page_.erase(it);
    }
}

void App::deliver_window_event_later(const WindowRecord& record, WindowEvent::Kind kind) {
    (void)post([this, record, kind] {
        Window window(weak_from_this(), record.id, record.label);
        WindowEvent event(kind);
        if (record.handler) {
            run_handler_safely("window", [&] { record.handler(window, event); });
        }
        if (on_window_event_) {
            run_handler_safely("window", [&] { on_window_event_(window, event); });
        }
        if (kind == WindowEvent::Kind::destroyed && !exiting_) {
            bool none_left;
            {
                std::lock_guard lock(windows_mutex_);
                none_left = windows_.empty();
            }
            if (none_left) {
                handle_exit_request(std::nullopt);
            }
        }
    });
}

void App::handle_close_request(WindowId id) {
    auto record = window_record(id);
    if (!record) {
        return;
    }
    Window window(weak_from_this(), id, record->label);
    WindowEvent event(WindowEvent::Kind::close_requested);
    if (record->handler) {
        run_handler_safely("window", [&] { record->handler(window, event); });
    }
    if (on_window_event_) {
        run_handler_safely("window", [&] { on_window_event_(window, event); });
    }
    if (event.close_prevented() || !window_record(id)) {
        return;
    }
    if (backend_->destroy_window(id)) {
        remove_window(id);
        deliver_window_event_later(*record, WindowEvent::Kind::destroyed);
    }
}

base::Status App::close_window(WindowId id, const std::string& label) {
    if (!window_record(id)) {
        return window_gone(label);
    }
    return post([this, id] { handle_close_request(id); });
}

base::Status App::destroy_window(WindowId id, const std::string& label) {
    return call_on_main([&]() -> base::Status {
        auto record = window_record(id);
        if (!record) {
            return window_gone(label);
        }
        if (auto done = backend_->destroy_window(id); !done) {
            return done;
        }
        remove_window(id);
        deliver_window_event_later(*record, WindowEvent::Kind::destroyed);
        return {};
    });
}

// ---------------------------------------------------------------- menus, tray

base::Status App::menu_call(std::function<base::Status(Backend&)> op) {
    return call_on_main([&]() -> base::Status { return op(*backend_); });
}

base::Result<MenuItem> App::create_item(MenuItemSpec spec) {
    return call_on_main([&]() -> base::Result<MenuItem> {
        if (spec.kind == MenuItemKind::submenu) {
            return base::fail("a submenu is made with create_submenu");
        }
        const ItemId item = next_id();
        KIV_TRY(backend_->create_menu_item(item, spec));
        std::lock_guard lock(menus_mutex_);
        items_[item] = ItemRecord{spec.id, spec.kind};
        return MenuItem(weak_from_this(), item, spec.id);
    });
}

base::Result<MenuItem> App::create_submenu(std::string text, const Menu& menu, bool enabled) {
    return call_on_main([&]() -> base::Result<MenuItem> {
        {
            std::lock_guard lock(menus_mutex_);
            if (!menus_.count(menu.id())) {
                return base::fail("no such menu");
            }
        }
        MenuItemSpec spec;
        spec.kind = MenuItemKind::submenu;
        spec.text = std::move(text);
        spec.enabled = enabled;
        spec.submenu = menu.id();
        const ItemId item = next_id();
        KIV_TRY(backend_->create_menu_item(item, spec));
        std::lock_guard lock(menus_mutex_);
        items_[item] = ItemRecord{"", MenuItemKind::submenu};
        return MenuItem(weak_from_this(), item, "");
    });
}

base::Result<Menu> App::create_menu(const std::vector<MenuItem>& items) {
    return call_on_main([&]() -> base::Result<Menu> {
        const MenuId menu = next_id();
        KIV_TRY(backend_->create_menu(menu));
        {
            std::lock_guard lock(menus_mutex_);
            menus_[menu];
        }
        for (const MenuItem& item : items) {
            KIV_TRY(menu_insert(menu, item.item(), std::nullopt));
        }
        return Menu(weak_from_this(), menu);
    });
}

base::Status App::menu_insert(MenuId menu, ItemId item, std::optional<std::size_t> position) {
    return call_on_main([&]() -> base::Status {
        std::size_t at;
        {
            std::lock_guard lock(menus_mutex_);
            auto m = menus_.find(menu);
            if (m == menus_.end() || !items_.count(item)) {
                return base::fail("no such menu or item");
            }
            if (std::find(m->second.begin(), m->second.end(), item) != m->second.end()) {
                return base::fail("the item is in the menu already");
            }
            at = position.value_or(m->second.size());
            if (at > m->second.size()) {
                return base::fail("position " + std::to_string(at) +
                                  " is past the end of the menu (" +
                                  std::to_string(m->second.size()) + " items)");
            }
        }
        if (auto done = backend_->menu_insert(menu, item, at); !done) {
            return done;
        }
        std::lock_guard lock(menus_mutex_);
        auto& list = menus_[menu];
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), item);
        return {};
    });
}

base::Status App::menu_remove(MenuId menu, ItemId item) {
    return call_on_main([&]() -> base::Status {
        {
            std::lock_guard lock(menus_mutex_);
            auto m = menus_.find(menu);
            if (m == menus_.end() ||
                std::find(m->second.begin(), m->second.end(), item) == m->second.end()) {
                return base::fail("the item is not in the menu");
            }
        }
        if (auto done = backend_->menu_remove(menu, item); !done) {
            return done;
        }
        std::lock_guard lock(menus_mutex_);
        auto& list = menus_[menu];
        list.erase(std::find(list.begin(), list.end(), item));
        return {};
    });
}

base::Result<std::vector<MenuItem>> App::menu_items(MenuId menu) {
    std::lock_guard lock(menus_mutex_);
    auto m = menus_.find(menu);
    if (m == menus_.end()) {
        return base::fail("no such menu");
    }
    std::vector<MenuItem> out;
    for (ItemId item : m->second) {
        out.emplace_back(weak_from_this(), item, items_[item].id);
    }
    return out;
}

base::Status App::set_app_menu(const Menu& menu) {
    return call_on_main([&]() -> base::Status { return backend_->set_app_menu(menu.id()); });
}

base::Result<Tray> App::create_tray(TrayOptions options) {
    return call_on_main([&]() -> base::Result<Tray> {
        {
            std::lock_guard lock(menus_mutex_);
            for (const auto& t : trays_) {
                if (t.id == options.id) {
                    return base::fail("a tray with the id " + options.id + " exists already");
                }
            }
        }
        const TrayId tray = next_id();
        TraySpec spec{options.id,
                      std::move(options.icon),
                      options.icon_is_template,
                      options.tooltip,
                      options.menu ? std::optional<MenuId>(options.menu->id()) : std::nullopt,
                      options.menu_on_left_click};
        KIV_TRY(backend_->create_tray(tray, spec));
        std::lock_guard lock(menus_mutex_);
        trays_.push_back(TrayRecord{tray, options.id, std::move(options.on_event)});
        return Tray(weak_from_this(), tray, options.id);
    });
}

std::optional<Tray> App::tray_by_id(std::string_view id) const {
    std::lock_guard lock(menus_mutex_);
    for (const auto& t : trays_) {
        if (t.id == id) {
            return Tray(std::const_pointer_cast<App>(shared_from_this()), t.tray, t.id);
        }
    }
    return std::nullopt;
}

base::Status App::tray_call(TrayId tray, std::function<base::Status(Backend&)> op) {
    return call_on_main([&]() -> base::Status {
        (void)tray;
        return op(*backend_);
    });
}

// ---------------------------------------------------------------- system

base::Result<std::vector<Monitor>> App::monitors() {
    return call_on_main([&]() { return backend_->monitors(); });
}

base::Result<std::optional<Monitor>> App::monitor_from_point(double x, double y) {
    KIV_TRY_LET(all, monitors());
    for (const Monitor& m : *all) {
        const double left = m.position.x;
        const double top = m.position.y;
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
    return std::optional<Monitor>();
}

base::Status App::set_activation_policy(ActivationPolicy policy) {
    return call_on_main([&]() { return backend_->set_activation_policy(policy); });
}

base::Status App::show_message(MessageDialog dialog, UniqueFunction<void(DialogAnswer)> on_answer) {
    return post([this, dialog = std::move(dialog), on_answer = std::move(on_answer)]() mutable {
        std::optional<WindowId> parent;
        if (dialog.parent) {
            if (auto w = get_window(*dialog.parent)) {
                parent = w->id();
            }
        }
        const DialogId id = next_id();
        {
            std::lock_guard lock(dialogs_mutex_);
            message_dialogs_.emplace(id, std::move(on_answer));
        }
        if (!backend_->show_message_dialog(id, dialog, parent)) {
            std::lock_guard lock(dialogs_mutex_);
            message_dialogs_.erase(id);
        }
    });
}

base::Status App::pick_folder(FolderDialog dialog, UniqueFunction<void(FolderChoice)> on_choice) {
    return post([this, dialog = std::move(dialog), on_choice = std::move(on_choice)]() mutable {
        std::optional<WindowId> parent;
        if (dialog.parent) {
            if (auto w = get_window(*dialog.parent)) {
                parent = w->id();
            }
        }
        const DialogId id = next_id();
        {
            std::lock_guard lock(dialogs_mutex_);
            folder_dialogs_.emplace(id, std::move(on_choice));
        }
        if (auto shown = backend_->show_folder_dialog(id, dialog, parent); !shown) {
            UniqueFunction<void(FolderChoice)> callback;
            {
                std::lock_guard lock(dialogs_mutex_);
                callback = std::move(folder_dialogs_[id]);
                folder_dialogs_.erase(id);
            }
            (void)runtime_->spawn(
                [callback = std::move(callback), error = shown.error()]() mutable {
                    callback(base::fail("the folder picker could not open: " + error));
                });
        }
    });
}

FolderChoice App::pick_folder_and_wait(FolderDialog dialog) {
    if (on_main_thread()) {
        return base::fail("the folder picker cannot be awaited on the main thread");
    }
    auto state =
        std::make_shared<platform::detail::JoinState<std::optional<std::filesystem::path>>>();
    // Reports "closed without an answer" when the callback is dropped unrun.
    struct Answer {
        std::shared_ptr<platform::detail::JoinState<std::optional<std::filesystem::path>>> state;
        Answer(decltype(state) st) : state(std::move(st)) {}
        Answer(Answer&&) noexcept = default;
        Answer& operator=(Answer&&) = delete;
        ~Answer() {
            if (state) {
                state->set(base::fail("the folder picker closed without an answer"));
            }
        }
        void operator()(FolderChoice choice) {
            auto st = std::move(state);
            st->set(std::move(choice));
        }
    };
    KIV_TRY(pick_folder(std::move(dialog), Answer(state)));
    return Join<std::optional<std::filesystem::path>>(state).wait();
}

base::Status App::open_path(const std::filesystem::path& path) {
    return backend_->open_path(path);
}

base::Status App::open_url(const std::string& url) {
    return backend_->open_url(url);
}

// ---------------------------------------------------------------- IPC

base::Status App::send_to_page(WindowId window, std::uint64_t page, PageMessage message) {
    {
        std::lock_guard lock(windows_mutex_);
        auto it = std::find_if(windows_.begin(), windows_.end(),
                               [&](const WindowRecord& w) { return w.id == window; });
        if (it == windows_.end() || it->page != page) {
            return base::fail("the page is gone");
        }
    }
    return post([this, window, page, message = std::move(message)] {
        deliver_to_page(window, page, message);
    });
}

void App::deliver_to_page(WindowId window, std::uint64_t page, const PageMessage& message) {
    {
        std::lock_guard lock(windows_mutex_);
        auto it = std::find_if(windows_.begin(), windows_.end(),
                               [&](const WindowRecord& w) { return w.id == window; });
        if (it == windows_.end() || it->page != page) {
            return; // the page went while the message waited
        }
    }
    // Counted before the hand-over: a backend may report the page took it
    // before deliver_to_page returns.
    {
        std::lock_guard lock(in_page_mutex_);
        in_page_[window].push_back(message.until_taken);
    }
    if (!backend_->deliver_to_page(window, message)) {
        std::shared_ptr<void> refused;
        std::lock_guard lock(in_page_mutex_);
        if (auto it = in_page_.find(window); it != in_page_.end() && !it->second.empty()) {
            refused = std::move(it->second.back());
            it->second.pop_back();
        }
    }
}

void App::page_took(WindowId window, std::size_t messages) {
    std::vector<std::shared_ptr<void>> taken;
    std::lock_guard lock(in_page_mutex_);
    auto it = in_page_.find(window);
    if (it == in_page_.end()) {
        return;
    }
    std::deque<std::shared_ptr<void>>& held = it->second;
    while (messages > 0 && !held.empty()) {
        if (held.front()) {
            taken.push_back(std::move(held.front()));
        }
        held.pop_front();
        --messages;
    }
}

base::Status App::emit(std::string_view event, std::string payload_json) {
    if (!valid_event_name(event)) {
        return base::fail("invalid event name: \"" + std::string(event) + "\"");
    }
    struct Target {
        WindowId window;
        std::uint64_t page;
        std::uint64_t handler;
        std::uint64_t listener;
    };
    std::vector<Target> targets;
    {
        std::lock_guard lock(windows_mutex_);
        for (const auto& w : windows_) {
            for (const auto& l : w.listeners) {
                if (l.event == event) {
                    targets.push_back({w.id, w.page, l.handler, l.id});
                }
            }
        }
    }
    if (targets.empty()) {
        return {};
    }
    return post([this, targets = std::move(targets), event = std::string(event),
                 payload = std::move(payload_json)] {
        for (const Target& t : targets) {
            PageMessage message;
            message.kind = PageMessage::Kind::event;
            message.id = t.handler;
            message.listener = t.listener;
            message.event = event;
            message.body = payload;
            deliver_to_page(t.window, t.page, message);
        }
    });
}

base::Status App::emit_latest(std::string_view event, std::string payload_json) {
    if (!valid_event_name(event)) {
        return base::fail("invalid event name: \"" + std::string(event) + "\"");
    }
    std::vector<WindowId> due;
    {
        std::lock_guard lock(windows_mutex_);
        for (auto& w : windows_) {
            if (std::none_of(w.listeners.begin(), w.listeners.end(),
                             [&](const Listener& l) { return l.event == event; })) {
                continue;
            }
            auto it = w.latest.find(event);
            if (it == w.latest.end()) {
                it = w.latest.emplace(std::string(event), LatestEvent{}).first;
            }
            LatestEvent& latest = it->second;
            if (latest.delivered == payload_json) {
                latest.waiting.reset(); // what the page has is the newest
                continue;
            }
            latest.waiting = payload_json;
            if (w.visible && !latest.flush_posted) {
                latest.flush_posted = true;
                due.push_back(w.id);
            }
        }
    }
    if (due.empty()) {
        return {};
    }
    return post([this, due = std::move(due)] {
        for (WindowId window : due) {
            flush_latest(window);
        }
    });
}

// Main thread: hands every waiting latest-only event of a shown window to
// its page.
void App::flush_latest(WindowId window) {
    std::vector<PageMessage> out;
    std::uint64_t page = 0;
    {
        std::lock_guard lock(windows_mutex_);
        auto it = std::find_if(windows_.begin(), windows_.end(),
                               [&](const WindowRecord& w) { return w.id == window; });
        if (it == windows_.end()) {
            return;
        }
        page = it->page;
        for (auto& [event, latest] : it->latest) {
            latest.flush_posted = false;
            if (!it->visible || !latest.waiting) {
                continue;
            }
            for (const Listener& l : it->listeners) {
                if (l.event != event) {
                    continue;
                }
                PageMessage message;
                message.kind = PageMessage::Kind::event;
                message.id = l.handler;
                message.listener = l.id;
                message.event = event;
                message.body = *latest.waiting;
                message.latest_only = true;
                out.push_back(std::move(message));
            }
            latest.delivered = std::move(latest.waiting);
            latest.waiting.reset();
        }
    }
    // Through the counting hand-over, so the backend's reports of what the
    // page took stay in step with the chat output waiting behind them.
    for (const PageMessage& message : out) {
        deliver_to_page(window, page, message);
    }
}

void App::handle_ipc(WindowId window, bool local_content, IncomingCall call) {
    auto record = window_record(window);
    if (!record) {
        return; // nobody is left to answer
    }
    Responder responder(ReplyRoute{weak_from_this(), window, record->page, call.id, call.command});
    Invocation invocation(weak_from_this(), Window(weak_from_this(), window, record->label),
                          record->page, local_content, call.command, std::move(call.payload),
                          std::move(responder), std::move(call.repeated));
    const Grant grant =
        grants_ ? grants_(CommandCall{invocation.command(), record->label, local_content})
                : Grant::denied;
    if (grant == Grant::unknown) {
        invocation.responder().reject("command " + invocation.command() + " not found");
        return;
    }
    if (grant == Grant::denied) {
        invocation.responder().reject(invocation.command() + " not allowed on window \"" +
                                      record->label + "\"");
        return;
    }
    if (invocation.command().rfind("plugin:", 0) == 0) {
        handle_plugin_call(invocation);
        return;
    }
    bool taken = false;
    if (invoke_) {
        run_handler_safely("invoke", [&] { taken = invoke_(*this, invocation); });
    }
    if (!taken) {
        invocation.responder().reject("command " + invocation.command() + " not found");
    }
}

void App::handle_plugin_call(Invocation& call) {
    const std::string& command = call.command();
    if (command == event_listen_command) {
        auto event = args::text(call, "event");
        if (!event) {
            call.responder().reject(event.error());
            return;
        }
        if (!valid_event_name(*event)) {
            call.responder().reject(args::invalid_arg(call, "event", "invalid event name").message);
            return;
        }
        auto handler = args::require(call, "handler");
        if (!handler) {
            call.responder().reject(handler.error());
            return;
        }
        auto handler_id = json_u64(**handler);
        if (!handler_id) {
            call.responder().reject(
                args::invalid_arg(call, "handler", args::invalid_type(**handler, "a callback id"))
                    .message);
            return;
        }
        std::uint64_t listener = 0;
        {
            std::lock_guard lock(windows_mutex_);
            for (auto& w : windows_) {
                if (w.id == call.window().id() && w.page == call.page()) {
                    listener = w.next_listener++;
                    w.listeners.push_back(Listener{listener, *event, *handler_id});
                    // A new listener hears the next state even when it
                    // equals what the page had.
                    if (auto latest = w.latest.find(*event); latest != w.latest.end()) {
                        latest->second.delivered.reset();
                    }
                }
            }
        }
        call.responder().resolve(listener);
        return;
    }
    if (command == event_unlisten_command) {
        auto event_id = args::require(call, "eventId");
        if (!event_id) {
            call.responder().reject(event_id.error());
            return;
        }
        auto number = json_u64(**event_id);
        if (!number) {
            call.responder().reject(
                args::invalid_arg(call, "eventId", args::invalid_type(**event_id, "an event id"))
                    .message);
            return;
        }
        const std::uint64_t id = *number;
        {
            std::lock_guard lock(windows_mutex_);
            for (auto& w : windows_) {
                if (w.id == call.window().id() && w.page == call.page()) {
                    std::erase_if(w.listeners, [id](const Listener& l) { return l.id == id; });
                }
            }
        }
        call.responder().resolve(nullptr);
        return;
    }
    if (command == dialog_open_command && has_plugin("dialog")) {
        const nlohmann::json* payload = call.json();
        nlohmann::json options = nlohmann::json::object();
        if (payload && payload->is_object()) {
            auto nested = payload->find("options");
            options = nested != payload->end() && nested->is_object() ? *nested : *payload;
        }
        auto flag = [&](const char* key) {
            auto it = options.find(key);
            return it != options.end() && it->is_boolean() && it->get<bool>();
        };
        if (!flag("directory") || flag("multiple")) {
            call.responder().reject("only a single folder can be picked");
            return;
        }
        FolderDialog dialog;
        if (auto title = options.find("title"); title != options.end() && title->is_string()) {
            dialog.title = title->get<std::string>();
        }
        if (auto start = options.find("defaultPath");
            start != options.end() && start->is_string()) {
            dialog.starting_folder = std::filesystem::path(start->get<std::string>());
        }
        dialog.parent = call.window_label();
        auto responder = std::make_shared<Responder>(std::move(call.responder()));
        (void)pick_folder(std::move(dialog), [responder](FolderChoice choice) {
            if (!choice) {
                responder->reject(choice.error());
            } else if (!*choice) {
                responder->resolve(nullptr);
            } else {
                responder->resolve((*choice)->string());
            }
        });
        return;
    }
    call.responder().reject("command " + command + " not found");
}

} // namespace kiv::platform::ui
