/*
 * Runs the app's desktop side on GTK and WebKitGTK: it owns the windows, menus, trays and dialogs
 * and passes the host's requests on to them. create() starts GTK and wires these parts together
 * through one Shared struct, attach() supplies the host that events are reported to, and
 * run_loop() then blocks until quit_loop(). Calls that change windows, menus, trays or dialogs
 * first check that they are on the main thread and return an error otherwise; wake() is the way in
 * for other threads. Windows are looked up by id, and a removed one leaves the map at once but is
 * deleted on a later turn of the loop.
 */
#include "platform/gtk/gtk_backend.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include "platform/gtk/app_icons.h"
#include "platform/gtk/content_scheme.h"
#include "platform/gtk/dialogs.h"
#include "platform/gtk/menus.h"
#include "platform/gtk/shared.h"
#include "platform/gtk/tray.h"
#include "platform/gtk/web_window.h"
#include "platform/linux/system_opener.h"

namespace kiv::platform::gtk {

namespace {

// Tells a DISPLAY that is set but could not be opened from one that is unset or empty, since the
// user has to mend a different thing in each case.
std::string no_display_message() {
    const char* display = std::getenv("DISPLAY");
    const std::string what =
        display != nullptr && *display != '\0'
            ? "the display \"" + std::string(display) + "\" could not be opened"
            : "no display is set (DISPLAY is empty)";
    return "kiv-app shows its tray icon and windows on a graphical desktop, and " + what +
           ". Start it from a desktop session; on a machine without one, run it on a virtual "
           "X server: xvfb-run -a kiv-app";
}

} // namespace

// The main loop's view of the backend for wake(): the host, as long as the
// backend lives. Only the main thread reads or changes it.
struct Waker {
    ui::BackendHost* host = nullptr;
};

// Lives on the heap at a fixed address, because the callbacks set up in create() and the idle
// source in bury() keep a raw pointer to it. Moving the unique_ptr that owns it does not disturb
// them.
struct GtkBackend::Impl {
    Options options;
    Shared shared;
    std::thread::id main_thread = std::this_thread::get_id();
    std::shared_ptr<Waker> waker = std::make_shared<Waker>();

    std::map<ui::WindowId, std::unique_ptr<WebWindow>> windows;
    // Windows let go of, deleted on the next turn of the loop: one may be
    // running a signal handler right now.
    std::vector<std::unique_ptr<WebWindow>> graveyard;
    // Id of the pending idle source that empties the graveyard, or 0 when none is scheduled.
    guint graveyard_source = 0;

    std::unique_ptr<MenuStore> menus;
    std::unique_ptr<TrayStore> trays;
    std::unique_ptr<DialogStore> dialogs;

    // Set by quit_loop() and not cleared again, so a quit asked for before run_loop() still
    // counts.
    bool quit_requested = false;

    ~Impl() {
        // Wake-ups still queued in the main context keep the Waker alive by their own shared
        // pointers; with the host cleared they do nothing when they run.
        waker->host = nullptr;
        if (graveyard_source != 0) {
            // The pending callback holds a raw pointer to this object and must not run after it is
            // gone.
            g_source_remove(graveyard_source);
        }
        // The order follows who uses whom: dialogs may have a window as their parent, and the tray
        // store was built with a reference to the menu store. The web context is released last,
        // after the windows that show pages.
        dialogs.reset();
        windows.clear();
        graveyard.clear();
        trays.reset();
        menus.reset();
        if (shared.web_context != nullptr) {
            g_object_unref(shared.web_context);
        }
    }

    // The operation's name goes into the error, so that a call from the wrong thread can be traced
    // from the message alone.
    base::Status main_thread_only(const char* operation) const {
        if (std::this_thread::get_id() != main_thread) {
            return base::fail(std::string("the desktop backend's ") + operation +
                              " was called off the main thread");
        }
        return {};
    }

    // The pointer is borrowed. It is good for use within the current call, but once the window is
    // buried the next turn of the loop deletes it, so it should not be kept.
    base::Result<WebWindow*> window(ui::WindowId id) const {
        auto it = windows.find(id);
        if (it == windows.end()) {
            return base::fail("no window " + std::to_string(id) + " in the desktop backend");
        }
        return it->second.get();
    }

    // Takes a window out of use in two steps. It is detached and leaves the map now, so lookups by
    // its id fail from here on, while the object waits in the graveyard. An unknown id is ignored,
    // so burying a window twice does no harm.
    void bury(ui::WindowId id) {
        auto it = windows.find(id);
        if (it == windows.end()) {
            return;
        }
        it->second->detach();
        graveyard.push_back(std::move(it->second));
        windows.erase(it);
        // One source serves all windows buried before it runs: if two go in the same turn, the
        // first schedules it and the second only joins the vector.
        if (graveyard_source == 0) {
            graveyard_source = g_idle_add(
                [](gpointer self) -> gboolean {
                    auto* impl = static_cast<Impl*>(self);
                    // Returning G_SOURCE_REMOVE ends this source, so its id must be forgotten: the
                    // destructor would otherwise try to remove a source that no longer exists, and
                    // later burials would not schedule a new one.
                    impl->graveyard_source = 0;
                    impl->graveyard.clear();
                    return G_SOURCE_REMOVE;
                },
                this);
        }
    }

    // Runs `op` on the window, on the main thread only.
    template <class R, class F>
    R on_window(const char* operation, ui::WindowId id, F op) {
        // The thread is checked before the lookup, because the map itself belongs to the main
        // thread. Either failure returns early as an R, so R has to be a type that can carry an
        // error. In the call below, the first star unwraps the result and the second follows the
        // window pointer.
        KIV_TRY(main_thread_only(operation));
        KIV_TRY_LET(w, window(id));
        return op(**w);
    }

    // Null when none of the app's windows has the focus, for example while another application is
    // in front.
    WebWindow* focused_window() const {
        for (const auto& [id, w] : windows) {
            if (w->focused()) {
                return w.get();
            }
        }
        return nullptr;
    }

    // Carries out a standard menu item chosen by the user; the menu store calls it through the
    // callback given in create(). Items that act on a window take the focused one, looked up once
    // at the start, and do nothing when there is none.
    void predefined(ui::PredefinedItem item) {
        using P = ui::PredefinedItem;
        WebWindow* active = focused_window();
        auto edit = [&](const char* command) {
            if (active != nullptr) {
                webkit_web_view_execute_editing_command(active->view(), command);
            }
        };
        switch (item) {
        case P::about:
            gtk_show_about_dialog(active != nullptr ? active->window() : nullptr, "program-name",
                                  shared.application_name.c_str(), nullptr);
            return;
        case P::close_window:
            if (active != nullptr) {
                // Only asks the host. The window stays open unless the host goes on to destroy it.
                shared.host->window_close_requested(active->id());
            }
            return;
        case P::minimize:
            if (active != nullptr) {
                gtk_window_iconify(active->window());
            }
            return;
        case P::zoom:
            if (active != nullptr) {
                if (gtk_window_is_maximized(active->window())) {
                    gtk_window_unmaximize(active->window());
                } else {
                    gtk_window_maximize(active->window());
                }
            }
            return;
        case P::fullscreen:
            if (active != nullptr) {
                GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(active->window()));
                // GTK 3 has no call that asks a window whether it is fullscreen, so the state is
                // read from its GdkWindow. That is null until the widget is realized, which counts
                // as not fullscreen.
                if (gdk_window != nullptr &&
                    (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_FULLSCREEN) != 0) {
                    gtk_window_unfullscreen(active->window());
                } else {
                    gtk_window_fullscreen(active->window());
                }
            }
            return;
        case P::bring_all_to_front:
            for (const auto& [id, w] : windows) {
                if (w->visible()) {
                    w->focus();
                }
            }
            return;
        case P::undo:
            return edit(WEBKIT_EDITING_COMMAND_UNDO);
        case P::redo:
            return edit(WEBKIT_EDITING_COMMAND_REDO);
        case P::cut:
            return edit(WEBKIT_EDITING_COMMAND_CUT);
        case P::copy:
            return edit(WEBKIT_EDITING_COMMAND_COPY);
        case P::paste:
            return edit(WEBKIT_EDITING_COMMAND_PASTE);
        case P::select_all:
            return edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
        case P::quit:
            // Leaving is the host's decision too: this reports exit code 0 and does not stop the
            // loop itself.
            shared.host->exit_requested(0);
            return;
        // These items have no counterpart here, so choosing one has no effect. They are listed by
        // name rather than under a default, which lets the compiler warn when a new item is left
        // out of the switch.
        case P::services:
        case P::hide:
        case P::hide_others:
        case P::show_all:
            return;
        }
    }
};

// ---------------------------------------------------------------- creation

base::Result<std::unique_ptr<GtkBackend>> GtkBackend::create(Options options) {
    // Checked before GTK is touched, so a call without content fails without side effects on the
    // process.
    if (!options.content) {
        return base::fail("the desktop backend needs the app's content to show");
    }
    // Names are given once per process (GLib warns about a second time).
    static const bool named = [&] {
        // The initializer of a static local runs once, so a second create() in the same process
        // keeps the names of the first, whatever its options say.
        g_set_prgname(options.program_name.c_str());
        g_set_application_name(options.application_name.c_str());
        return true;
    }();
    (void)named;
    // The tray icon's position and the panel's placement need X11; on a
    // Wayland desktop that runs through its X11 server.
    gdk_set_allowed_backends("x11,*");
    // The allowed backends above must be set before this call, which opens the display. Unlike
    // gtk_init, it returns false when that fails instead of ending the process, so the caller gets
    // a message to show.
    if (!gtk_init_check(nullptr, nullptr)) {
        return base::fail(no_display_message());
    }
    set_default_window_icon();
    auto impl = std::make_unique<Impl>();
    impl->shared.origin = options.scheme + "://" + options.host;
    impl->shared.application_name = options.application_name;
    // Nothing of the pages is kept on disk: they are the app's own content.
    impl->shared.web_context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(impl->shared.web_context,
                                       WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // Registered on the context before any window exists, so the first page a window loads can
    // already be served.
    register_content_scheme(impl->shared.web_context, options.scheme, options.host,
                            options.content);
    Impl* raw = impl.get();
    // Used when a window goes away by itself. It is buried before the host hears of it, so inside
    // window_destroyed() the id is already free. The host is null until attach(), hence the check.
    impl->shared.window_gone = [raw](ui::WindowId id) {
        raw->bury(id);
        if (raw->shared.host != nullptr) {
            raw->shared.host->window_destroyed(id);
        }
    };
    impl->menus = std::make_unique<MenuStore>(
        impl->shared, [raw](ui::PredefinedItem item) { raw->predefined(item); });
    // Looks the menu store up through raw at each key press rather than capturing the store
    // itself.
    impl->shared.shortcut = [raw](const GdkEventKey* event) {
        return raw->menus->shortcut(event);
    };
    impl->trays = std::make_unique<TrayStore>(impl->shared, *impl->menus);
    impl->dialogs = std::make_unique<DialogStore>(impl->shared);
    // Moved last, because the lines above still read the scheme, the host, the content and the
    // application name from it.
    impl->options = std::move(options);
    return std::unique_ptr<GtkBackend>(new GtkBackend(std::move(impl)));
}

GtkBackend::GtkBackend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkBackend::~GtkBackend() = default;

// ---------------------------------------------------------------- loop

void GtkBackend::attach(ui::BackendHost& host) {
    // The host is stored twice: in shared for the parts that live as long as the backend, and in
    // the waker for wake-ups that may outlive it. It is held by address, so it must outlive its
    // use here. The thread that attaches becomes the main thread, even if another one created the
    // backend.
    impl_->shared.host = &host;
    impl_->waker->host = &host;
    impl_->main_thread = std::this_thread::get_id();
}

void GtkBackend::run_loop() {
    // A quit that came before the loop started would otherwise be lost, since gtk_main_quit() acts
    // only on a loop that is running.
    if (impl_->quit_requested) {
        return;
    }
    gtk_main();
}

void GtkBackend::quit_loop() {
    impl_->quit_requested = true;
    // gtk_main_quit() may be called only inside a running loop; at level 0 the flag alone makes
    // the next run_loop() return at once.
    if (gtk_main_level() > 0) {
        gtk_main_quit();
    }
}

void GtkBackend::wake() {
    // Safe from any thread: the idle source is added to the main context,
    // whose loop runs the posted tasks.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            // The host is looked up when the source runs on the main thread, not when wake() is
            // called. A wake-up from before attach() can therefore still find a host, and one that
            // outlives the backend finds null. The source owns its copy of the shared pointer,
            // which the destroy function at the end deletes whether or not the callback ever ran.
            const auto& waker = *static_cast<std::shared_ptr<Waker>*>(data);
            if (waker->host != nullptr) {
                waker->host->run_posted_tasks();
            }
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Waker>(impl_->waker),
        [](gpointer data) { delete static_cast<std::shared_ptr<Waker>*>(data); });
}

std::string GtkBackend::content_origin() const {
    return impl_->shared.origin;
}

// ---------------------------------------------------------------- windows

base::Status GtkBackend::create_window(ui::WindowId id, const ui::WindowOptions& options) {
    if (auto st = impl_->main_thread_only("create_window"); !st) {
        return st;
    }
    // Both the id and the label must be unused. A buried window blocks neither, as it has left the
    // map even if it is not deleted yet.
    if (impl_->windows.count(id)) {
        return base::fail("the window exists already");
    }
    for (const auto& [other, w] : impl_->windows) {
        if (w->label() == options.label) {
            return base::fail("a window labelled " + options.label + " exists already");
        }
    }
    impl_->windows[id] = std::make_unique<WebWindow>(impl_->shared, id, options);
    return {};
}

base::Status GtkBackend::destroy_window(ui::WindowId id) {
    if (auto st = impl_->main_thread_only("destroy_window"); !st) {
        return st;
    }
    // bury() ignores an unknown id, so this lookup is what turns one into an error for the caller.
    KIV_TRY(impl_->window(id));
    // The host is not told from here, unlike in window_gone: it asked for the removal itself.
    impl_->bury(id);
    return {};
}

base::Status GtkBackend::show_window(ui::WindowId id) {
    return impl_->on_window<base::Status>("show_window", id, [](WebWindow& w) -> base::Status {
        w.show();
        return {};
    });
}

base::Status GtkBackend::hide_window(ui::WindowId id) {
    return impl_->on_window<base::Status>("hide_window", id, [](WebWindow& w) -> base::Status {
        w.hide();
        return {};
    });
}

base::Status GtkBackend::unminimize_window(ui::WindowId id) {
    return impl_->on_window<base::Status>("unminimize_window", id,
                                          [](WebWindow& w) -> base::Status {
                                              w.unminimize();
                                              return {};
                                          });
}

base::Status GtkBackend::focus_window(ui::WindowId id) {
    return impl_->on_window<base::Status>("focus_window", id, [](WebWindow& w) -> base::Status {
        w.focus();
        return {};
    });
}

base::Status GtkBackend::set_window_position(ui::WindowId id, const ui::Position& position) {
    return impl_->on_window<base::Status>("set_window_position", id,
                                          [&](WebWindow& w) -> base::Status {
                                              w.move(position);
                                              return {};
                                          });
}

base::Status GtkBackend::set_window_size(ui::WindowId id, const ui::Size& size) {
    return impl_->on_window<base::Status>("set_window_size", id, [&](WebWindow& w) -> base::Status {
        w.resize(size);
        return {};
    });
}

base::Result<ui::PhysicalPosition> GtkBackend::window_outer_position(ui::WindowId id) {
    // The result type is spelled out in this and the other queries because on_window returns an R,
    // which cannot be deduced from its arguments.
    return impl_->on_window<base::Result<ui::PhysicalPosition>>(
        "window_outer_position", id,
        [](WebWindow& w) -> base::Result<ui::PhysicalPosition> { return w.outer_position(); });
}

base::Result<double> GtkBackend::window_scale_factor(ui::WindowId id) {
    return impl_->on_window<base::Result<double>>(
        "window_scale_factor", id,
        [](WebWindow& w) -> base::Result<double> { return w.scale_factor(); });
}

base::Result<bool> GtkBackend::window_is_visible(ui::WindowId id) {
    return impl_->on_window<base::Result<bool>>(
        "window_is_visible", id, [](WebWindow& w) -> base::Result<bool> { return w.visible(); });
}

base::Result<bool> GtkBackend::window_is_focused(ui::WindowId id) {
    return impl_->on_window<base::Result<bool>>(
        "window_is_focused", id, [](WebWindow& w) -> base::Result<bool> { return w.focused(); });
}

base::Status GtkBackend::deliver_to_page(ui::WindowId id, const ui::PageMessage& message) {
    return impl_->on_window<base::Status>("deliver_to_page", id, [&](WebWindow& w) -> base::Status {
        w.deliver(message);
        return {};
    });
}

// ---------------------------------------------------------------- menus, tray

base::Status GtkBackend::create_menu(ui::MenuId menu) {
    // This and the other menu and tray calls below check the thread and then hand over to the menu
    // or tray store, whose status is returned unchanged. Ids, positions and texts are not checked
    // at this level.
    if (auto st = impl_->main_thread_only("create_menu"); !st) {
        return st;
    }
    return impl_->menus->create_menu(menu);
}

base::Status GtkBackend::create_menu_item(ui::ItemId item, const ui::MenuItemSpec& spec) {
    if (auto st = impl_->main_thread_only("create_menu_item"); !st) {
        return st;
    }
    return impl_->menus->create_item(item, spec);
}

base::Status GtkBackend::menu_insert(ui::MenuId menu, ui::ItemId item, std::size_t position) {
    if (auto st = impl_->main_thread_only("menu_insert"); !st) {
        return st;
    }
    return impl_->menus->insert(menu, item, position);
}

base::Status GtkBackend::menu_remove(ui::MenuId menu, ui::ItemId item) {
    if (auto st = impl_->main_thread_only("menu_remove"); !st) {
        return st;
    }
    return impl_->menus->remove(menu, item);
}

base::Status GtkBackend::item_set_text(ui::ItemId item, const std::string& text) {
    if (auto st = impl_->main_thread_only("item_set_text"); !st) {
        return st;
    }
    return impl_->menus->set_text(item, text);
}

base::Status GtkBackend::item_set_enabled(ui::ItemId item, bool enabled) {
    if (auto st = impl_->main_thread_only("item_set_enabled"); !st) {
        return st;
    }
    return impl_->menus->set_enabled(item, enabled);
}

base::Status GtkBackend::item_set_checked(ui::ItemId item, bool checked) {
    if (auto st = impl_->main_thread_only("item_set_checked"); !st) {
        return st;
    }
    return impl_->menus->set_checked(item, checked);
}

base::Status GtkBackend::set_app_menu(ui::MenuId menu) {
    if (auto st = impl_->main_thread_only("set_app_menu"); !st) {
        return st;
    }
    return impl_->menus->set_app_menu(menu);
}

base::Status GtkBackend::create_tray(ui::TrayId tray, const ui::TraySpec& spec) {
    if (auto st = impl_->main_thread_only("create_tray"); !st) {
        return st;
    }
    return impl_->trays->create(tray, spec);
}

base::Status GtkBackend::tray_set_tooltip(ui::TrayId tray, const std::string& text) {
    if (auto st = impl_->main_thread_only("tray_set_tooltip"); !st) {
        return st;
    }
    return impl_->trays->set_tooltip(tray, text);
}

base::Status GtkBackend::tray_set_menu_on_left_click(ui::TrayId tray, bool on) {
    if (auto st = impl_->main_thread_only("tray_set_menu_on_left_click"); !st) {
        return st;
    }
    return impl_->trays->set_menu_on_left_click(tray, on);
}

base::Status GtkBackend::tray_set_highlight(ui::TrayId tray, bool on) {
    if (auto st = impl_->main_thread_only("tray_set_highlight"); !st) {
        return st;
    }
    return impl_->trays->set_highlight(tray, on);
}

// ---------------------------------------------------------------- system

base::Result<std::vector<ui::Monitor>> GtkBackend::monitors() {
    KIV_TRY(impl_->main_thread_only("monitors"));
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) {
        return base::fail("no display");
    }
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    const int count = gdk_display_get_n_monitors(display);
    // GDK may know no primary monitor, as on Wayland; the first one then takes the role, so a list
    // that is not empty has a primary.
    if (primary == nullptr && count > 0) {
        primary = gdk_display_get_monitor(display, 0);
    }
    std::vector<ui::Monitor> out;
    for (int i = 0; i < count; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        // GDK 3 gives geometry in application pixels and whole-number scale factors, and the
        // results here are in device pixels. At scale 2, a monitor at x 1280 that measures 1280 by
        // 720 is reported at x 2560 with a size of 2560 by 1440.
        const int scale = std::max(1, gdk_monitor_get_scale_factor(m));
        GdkRectangle geometry;
        GdkRectangle work;
        gdk_monitor_get_geometry(m, &geometry);
        gdk_monitor_get_workarea(m, &work);
        // Sizes are unsigned in the result, so a negative value is raised to 0 before the cast
        // instead of wrapping to a huge number. Positions keep their sign.
        auto size = [scale](int v) {
            return static_cast<std::uint32_t>(std::max(0, v) * scale);
        };
        ui::Monitor monitor;
        const char* model = gdk_monitor_get_model(m);
        // A missing or empty model name is replaced by a number counted from 1: the monitor at
        // index 0 becomes "monitor-1".
        monitor.name =
            model != nullptr && *model != '\0' ? model : "monitor-" + std::to_string(i + 1);
        monitor.position = {geometry.x * scale, geometry.y * scale};
        monitor.size = {size(geometry.width), size(geometry.height)};
        // The work area is the part of the monitor left free by panels and docks, given in the
        // same coordinates as the full area.
        monitor.work_area = {{work.x * scale, work.y * scale},
                             {size(work.width), size(work.height)}};
        monitor.scale_factor = scale;
        monitor.primary = m == primary;
        out.push_back(std::move(monitor));
    }
    return out;
}

base::Status GtkBackend::set_activation_policy(ui::ActivationPolicy policy) {
    if (auto st = impl_->main_thread_only("set_activation_policy"); !st) {
        return st;
    }
    // Linux has no Dock icon; what comes closest is whether the app's
    // windows are listed in the taskbar and the window switcher.
    impl_->shared.policy = policy;
    // apply_taskbar_policy() takes no argument, so the new policy has to be in the shared state
    // before the open windows are asked to apply it.
    for (const auto& [id, w] : impl_->windows) {
        w->apply_taskbar_policy();
    }
    return {};
}

base::Status GtkBackend::show_message_dialog(ui::DialogId dialog, const ui::MessageDialog& spec,
                                             std::optional<ui::WindowId> parent) {
    if (auto st = impl_->main_thread_only("show_message_dialog"); !st) {
        return st;
    }
    GtkWindow* owner = nullptr;
    if (parent) {
        // A parent that no longer exists is not an error. The dialog is then shown without an
        // owner, which makes show_message() centre it and keep it above other windows.
        if (auto w = impl_->window(*parent)) {
            owner = (*w)->window();
        }
    }
    return impl_->dialogs->show_message(dialog, spec, owner);
}

base::Status GtkBackend::show_folder_dialog(ui::DialogId dialog, const ui::FolderDialog& spec,
                                            std::optional<ui::WindowId> parent) {
    if (auto st = impl_->main_thread_only("show_folder_dialog"); !st) {
        return st;
    }
    GtkWindow* owner = nullptr;
    if (parent) {
        // As with message dialogs, an unknown parent leaves the owner null, and the picker is then
        // not modal.
        if (auto w = impl_->window(*parent)) {
            owner = (*w)->window();
        }
    }
    return impl_->dialogs->show_folder(dialog, spec, owner);
}

base::Status GtkBackend::open_path(const std::filesystem::path& path) {
    // Uses nothing of the backend's state, so it has no main-thread check; the same holds for
    // open_url().
    return linux::open_path_with_default_app(path);
}

base::Status GtkBackend::open_url(const std::string& url) {
    return linux::open_uri_with_default_app(url);
}

// ---------------------------------------------------------------- tests

std::optional<TrayGeometry> GtkBackend::tray_geometry(const std::string& tray_id) const {
    // The tray is named here by its text id, not by the ui::TrayId that the calls above use.
    return impl_->trays->geometry(tray_id);
}

bool GtkBackend::tray_menu_open(const std::string& tray_id) const {
    return impl_->trays->menu_open(tray_id);
}

base::Result<std::pair<std::string, bool>> GtkBackend::window_page(ui::WindowId id) const {
    // The lookup fails for a buried window even while its object still exists, so an error here
    // means that the window is out of use.
    KIV_TRY_LET(w, impl_->window(id));
    return std::pair<std::string, bool>((*w)->page_uri(), (*w)->local_content());
}

base::Result<unsigned long> GtkBackend::window_xid(ui::WindowId id) const {
    KIV_TRY_LET(w, impl_->window(id));
    return x11_window_id(GTK_WIDGET((*w)->window()));
}

base::Status GtkBackend::click_dialog_button(const std::string& label) {
    if (auto st = impl_->main_thread_only("click_dialog_button"); !st) {
        return st;
    }
    // An empty label is passed on as it is and closes the first open message dialog unanswered.
    return impl_->dialogs->click(label);
}

base::Status GtkBackend::evaluate_script(ui::WindowId id, const std::string& script,
                                         std::function<void(base::Result<std::string>)> done) {
    if (auto st = impl_->main_thread_only("evaluate_script"); !st) {
        return st;
    }
    // When this or the thread check fails, the error is only in the returned status and done is
    // not called, so a caller must not wait for it then.
    KIV_TRY_LET(w, impl_->window(id));
    (*w)->evaluate(script, std::move(done));
    return {};
}

} // namespace kiv::platform::gtk
