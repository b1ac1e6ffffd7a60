/*
 * Builds a GTK toplevel around one WebKit view, carries messages both ways between the app and the
 * page, and turns widget and view signals into calls on the host. Outgoing messages wait in a
 * queue, travel in batches through one asynchronous script call, and are reported back by serial
 * once that call ends or they are dropped. Incoming calls are decoded and passed on only while the
 * committed address counts as the app's own content. Two things guard the end of a window: a flag
 * that silences reports to the host, and a shared token that late script callbacks check before
 * they touch the object. Both are switched off before the widgets go, and that order must be kept.
 */
#include "platform/gtk/web_window.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/gtk/content_scheme.h"
#include "platform/ipc_wire.h"

namespace kiv::platform::gtk {

namespace {

// The name pages post to: window.webkit.messageHandlers.kiv.postMessage(text).
constexpr const char* bridge_name = "kiv";

// One evaluation carries at most this much of queued messages; the rest
// follows when it has run, so a flood of terminal output cannot build one
// giant script.
constexpr std::size_t batch_bytes = 1 << 20;

// Rounds to the nearest whole pixel, halves away from zero: 2.5 gives 3 and -2.5 gives -3.
int round_px(double value) {
    return static_cast<int>(std::lround(value));
}

// The one function every batch of messages is handed to, as its arguments
// `m` (the texts under the keys "0", "1", ..., as arguments carry no arrays)
// and `n` (their count): the web process compiles it once, and whatever a
// message holds reaches the page as data, never as code.
constexpr const char* receive_function =
    "var r=window.__kivReceive;if(typeof r!=='function')return;"
    "for(var i=0;i<n;i++){try{r(m[i]);}catch(e){console.error(e);}}";

// A message as a GVariant string, which must be valid UTF-8.
GVariant* utf8_variant(const std::string& text) {
    // With a length given, the check also fails on a zero byte inside the text, so c_str() below
    // cannot cut a message short.
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        return g_variant_new_string(text.c_str());
    }
    // Bad bytes become replacement characters, so a damaged message still arrives. The variant
    // takes over the new buffer, which is why nothing here frees it.
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    GVariant* out = g_variant_new_take_string(valid);
    return out;
}

// Not every display has a primary monitor (Wayland names none), so the first one listed stands in.
// The result is null when there are no monitors, and callers must check for that; GDK keeps
// ownership.
GdkMonitor* primary_monitor(GdkDisplay* display) {
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
        monitor = gdk_display_get_monitor(display, 0);
    }
    return monitor;
}

// Gives literals, so the caller frees nothing. The default branch also covers reasons that a newer
// WebKit may add.
const char* termination_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
        return "its web process crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
        return "its web process ran out of memory";
    default:
        return "its web process ended";
    }
}

// A page whose web process died is reloaded, but not for ever.
constexpr int max_reloads = 3;

} // namespace

// The token and the cancellable must exist before build() runs, because flush() hands both to
// WebKit. If the options ask for a visible window, build() shows it, so the host can hear of this
// id before the constructor has returned.
WebWindow::WebWindow(Shared& shared, ui::WindowId id, const ui::WindowOptions& options)
    : shared_(shared), id_(id), options_(options), token_(std::make_shared<Token>()) {
    token_->window = this;
    cancellable_ = g_cancellable_new();
    build();
}

// Reports stop first, then the token is cleared, then the running script call is cancelled: its
// callback still comes later, finds a null window and leaves. Handlers are disconnected before the
// toplevel is destroyed, or on_destroy would run on an object that is half gone.
WebWindow::~WebWindow() {
    reporting_ = false;
    token_->window = nullptr;
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    if (content_manager_ != nullptr) {
        g_signal_handlers_disconnect_by_data(content_manager_, this);
        webkit_user_content_manager_unregister_script_message_handler(content_manager_,
                                                                      bridge_name);
        g_object_unref(content_manager_);
    }
    // The pointer is null if GTK destroyed the toplevel earlier, since on_destroy clears it.
    if (view_ != nullptr) {
        g_signal_handlers_disconnect_by_data(view_, this);
    }
    forget_view();
    if (window_ != nullptr && !widget_gone_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(GTK_WIDGET(window_));
    }
}

// The order matters: the visual is chosen before the window is realized, the content manager
// exists before the view that takes it, and the signals are connected before the page loads and
// the window shows, so the first events are not missed.
void WebWindow::build() {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    GtkWidget* widget = GTK_WIDGET(window_);
    gtk_window_set_title(window_, options_.title.c_str());
    // The role names the window for the window manager's rules and tools.
    gtk_window_set_role(window_, options_.label.c_str());
    gtk_window_set_decorated(window_, options_.decorations);
    gtk_window_set_resizable(window_, options_.resizable);
    gtk_window_set_focus_on_map(window_, options_.focused);
    if (options_.always_on_top) {
        gtk_window_set_keep_above(window_, TRUE);
    }
    if (options_.visible_on_all_workspaces) {
        gtk_window_stick(window_);
    }
    // A see-through window needs a visual with alpha and a compositor to
    // blend it; without one the window is drawn opaque.
    GdkScreen* screen = gtk_widget_get_screen(widget);
    if (options_.transparent && gdk_screen_is_composited(screen)) {
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
            gtk_widget_set_visual(widget, visual);
            gtk_widget_set_app_paintable(widget, TRUE);
            transparent_ = true;
        }
    }
    apply_taskbar_policy();

    // This reference belongs to the window and is released in the destructor, apart from the one
    // the view holds.
    content_manager_ = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_,
                                                                           bridge_name, nullptr);
    // The part after the colons is the handler's name and must match bridge_name; if one changes
    // without the other, page messages no longer arrive here.
    g_signal_connect(content_manager_, "script-message-with-reply-received::kiv",
                     G_CALLBACK(on_script_message), this);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Every window shows the app's own pages: related to a view that exists,
    // a new view shares its web process (and so its web context, which
    // WebKit refuses to be given twice) instead of starting one. Its own
    // content manager still tells its messages apart.
    if (shared_.views.empty()) {
        // The new view starts with a floating reference, which the container takes over when the
        // view is added below. After that the toplevel owns it, and view_ is a plain pointer.
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                             shared_.web_context, "user-content-manager",
                                             content_manager_, "settings", settings, nullptr));
    } else {
        // The front entry is the oldest view still alive. With windows A and B open, closing A
        // leaves B at the front, and the next window is related to B.
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view",
                                             shared_.views.front(), "user-content-manager",
                                             content_manager_, "settings", settings, nullptr));
    }
    // The view holds its own reference to the settings, so the one from creation is given up.
    g_object_unref(settings);
    shared_.views.push_back(view_);

    GdkRGBA background{1, 1, 1, 1};
    // Transparency wins over a configured colour. If neither is set, WebKit's own background stays
    // and the white above is not used.
    if (transparent_) {
        background = GdkRGBA{0, 0, 0, 0};
    } else if (options_.background_color) {
        const ui::Rgba& c = *options_.background_color;
        // GDK wants channels from 0 to 1: a value of 51 becomes 0.2 and 255 becomes 1.
        background = GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    }
    if (options_.background_color || transparent_) {
        webkit_web_view_set_background_color(view_, &background);
    }
    if (options_.native_file_drop) {
        // Files dropped on the window stay with the toolkit, which has no
        // use for them: they neither reach the page nor load in its place.
        gtk_drag_dest_unset(GTK_WIDGET(view_));
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    const int width = round_px(options_.inner_size.width);
    const int height = round_px(options_.inner_size.height);
    if (options_.resizable) {
        gtk_window_set_default_size(window_, width, height);
    } else {
        // A window that cannot be resized takes the size its content asks
        // for, so the web view asks for exactly the inner size.
        gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
    }
    if (options_.min_inner_size) {
        GdkGeometry geometry{};
        geometry.min_width = round_px(options_.min_inner_size->width);
        geometry.min_height = round_px(options_.min_inner_size->height);
        gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (options_.center) {
        if (GdkMonitor* monitor = primary_monitor(gtk_widget_get_display(widget))) {
            GdkRectangle area;
            gdk_monitor_get_workarea(monitor, &area);
            // Centres within the work area, which leaves out panels, and counts the inner size
            // without the frame. An area of 1920 by 1040 at (0, 40) puts an 800 by 600 window at
            // (560, 260). A window wider than the area gets a negative offset and sticks out
            // evenly on both sides.
            gtk_window_move(window_, area.x + (area.width - width) / 2,
                            area.y + (area.height - height) / 2);
        }
    } else if (options_.position) {
        gtk_window_move(window_, round_px(options_.position->x), round_px(options_.position->y));
    }

    // Showing a toplevel realizes it, so "realize" and "show" have to be connected before the show
    // at the end of this method.
    g_signal_connect(window_, "show", G_CALLBACK(on_shown), this);
    g_signal_connect(window_, "hide", G_CALLBACK(on_hidden), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(on_active), this);
    g_signal_connect(window_, "realize", G_CALLBACK(on_realize), this);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_process_terminated), this);

    // This first load also passes through on_decide_policy, so a navigation rule in the options
    // must accept the start page too.
    const std::string uri = shared_.origin + "/" + options_.page;
    webkit_web_view_load_uri(view_, uri.c_str());
    // Showing a toplevel does not show its children. The view is made visible even in a hidden
    // window, so that show() later needs only the toplevel.
    gtk_widget_show(GTK_WIDGET(view_));
    if (options_.visible) {
        gtk_widget_show(widget);
        if (options_.focused) {
            focus();
        }
    }
}

// Removes the view by pointer value and does nothing if it is not listed. It must run while the
// view is still alive, or a new window could be related to a destroyed one.
void WebWindow::forget_view() {
    std::erase(shared_.views, view_);
}

// Reports are switched off before the hide, so on_hidden stays silent. The waiting messages are
// cleared without being reported as taken. A second call is harmless.
void WebWindow::detach() {
    reporting_ = false;
    token_->window = nullptr;
    g_cancellable_cancel(cancellable_);
    pending_.clear();
    if (window_ != nullptr && !widget_gone_) {
        gtk_widget_hide(GTK_WIDGET(window_));
    }
}

// ---------------------------------------------------------------- window

void WebWindow::show() {
    gtk_widget_show(GTK_WIDGET(window_));
}

void WebWindow::hide() {
    gtk_widget_hide(GTK_WIDGET(window_));
}

void WebWindow::unminimize() {
    gtk_window_deiconify(window_);
}

void WebWindow::focus() {
    // A hidden window cannot take the keyboard; presenting it would show it.
    if (!gtk_widget_get_visible(GTK_WIDGET(window_))) {
        return;
    }
    // Off X11 user_time gives GDK_CURRENT_TIME, so the call works there as well.
    gtk_window_present_with_time(window_, user_time(GTK_WIDGET(window_)));
}

// GTK places windows in logical pixels, so a physical position is divided by the scale: x = 300 at
// scale 2 moves the window to 150. Logical positions are only rounded.
void WebWindow::move(const ui::Position& position) {
    if (const auto* p = std::get_if<ui::PhysicalPosition>(&position)) {
        const double scale = scale_factor();
        gtk_window_move(window_, round_px(p->x / scale), round_px(p->y / scale));
    } else {
        const auto& l = std::get<ui::LogicalPosition>(position);
        gtk_window_move(window_, round_px(l.x), round_px(l.y));
    }
}

void WebWindow::resize(const ui::Size& size) {
    double width = 0;
    double height = 0;
    if (const auto* p = std::get_if<ui::PhysicalSize>(&size)) {
        const double scale = scale_factor();
        width = p->width / scale;
        height = p->height / scale;
    } else {
        const auto& l = std::get<ui::LogicalSize>(size);
        width = l.width;
        height = l.height;
    }
    // GTK refuses sizes below one. A physical width of 1 at scale 3 rounds to 0 and is lifted to 1
    // here.
    const int w = std::max(1, round_px(width));
    const int h = std::max(1, round_px(height));
    if (!options_.resizable) {
        // A fixed-size window follows what its content asks for, as in build(), so the view's
        // request has to change with it or the resize would not hold.
        gtk_widget_set_size_request(GTK_WIDGET(view_), w, h);
    }
    gtk_window_resize(window_, w, h);
}

// While the window is mapped, the position comes from the frame, title bar included; otherwise
// GTK's own idea of the position is used. Multiplying by the scale reverses what move() does: 150
// at scale 2 is reported as 300.
ui::PhysicalPosition WebWindow::outer_position() const {
    const double scale = scale_factor();
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
    int x = 0;
    int y = 0;
    if (gdk_window != nullptr && gtk_widget_get_mapped(GTK_WIDGET(window_))) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk_window, &frame);
        x = frame.x;
        y = frame.y;
    } else {
        gtk_window_get_position(window_, &x, &y);
    }
    return {round_px(x * scale), round_px(y * scale)};
}

// GTK 3 reports whole-number scales. The lower bound of 1 keeps the divisions in move() and
// resize() defined.
double WebWindow::scale_factor() const {
    return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
}

// This is the widget's own flag, not what can be seen on screen: a minimized window still counts
// as visible.
bool WebWindow::visible() const {
    return gtk_widget_get_visible(GTK_WIDGET(window_));
}

bool WebWindow::focused() const {
    return gtk_window_is_active(window_);
}

// Reads the shared policy at the time of the call, so a later change of policy takes effect only
// when this is called again.
void WebWindow::apply_taskbar_policy() {
    // A frameless window (the tray's panel) is a pop-up, never a task.
    const bool skip = !options_.decorations || shared_.policy == ui::ActivationPolicy::accessory;
    gtk_window_set_skip_taskbar_hint(window_, skip);
    gtk_window_set_skip_pager_hint(window_, skip);
}

// ---------------------------------------------------------------- pages

void WebWindow::deliver(const ui::PageMessage& message) {
    // The text is encoded at once, so the queue keeps nothing of the message object. An ordinary
    // message leaves its key empty.
    Pending next{ui::wire::encode(message), message.serial, {}};
    if (message.latest_only) {
        // Event "usage" for listener 7 gives "usage#7". The '#' means such a key is not empty, so
        // it cannot match an ordinary message, whose key is. Listeners of the same event do not
        // replace each other's messages.
        next.latest_key = message.event + '#' + std::to_string(message.listener);
        // The whole state: one still waiting is out of date. A dropped one
        // counts as taken: the app lets go of what waited for that message
        // alone, whatever waits before it.
        std::vector<std::uint64_t> replaced;
        // Only waiting messages are replaced; one already handed to the web process still reaches
        // the page before the newer one.
        std::erase_if(pending_, [&](const Pending& p) {
            if (p.latest_key != next.latest_key) {
                return false;
            }
            replaced.push_back(p.serial);
            return true;
        });
        // The host is called after the erase has finished, not from within it, so it does not meet
        // a queue that is being rearranged.
        report_taken(replaced);
    }
    pending_.push_back(std::move(next));
    flush();
}

// Sends the next batch unless one is on its way, the queue is empty or the window has been
// detached. Both deliver() and on_evaluated() call it, so a message queued during an evaluation
// leaves when that one ends.
void WebWindow::flush() {
    if (in_flight_ || pending_.empty() || !reporting_) {
        return;
    }
    GVariantBuilder batch;
    g_variant_builder_init(&batch, G_VARIANT_TYPE_VARDICT);
    std::size_t size = 0;
    std::uint32_t count = 0;
    // The first message is taken whatever its size, or one above the limit would block the queue
    // for good. With 600, 400 and 100 KiB waiting, the first two make 1000 and go; the third would
    // make 1100, above 1024, and waits.
    while (!pending_.empty() &&
           (count == 0 || size + pending_.front().text.size() <= batch_bytes)) {
        size += pending_.front().text.size();
        const std::string key = std::to_string(count++);
        g_variant_builder_add(&batch, "{sv}", key.c_str(), utf8_variant(pending_.front().text));
        // The serials are kept apart because the messages leave the queue here, before the page
        // has run them.
        in_flight_serials_.push_back(pending_.front().serial);
        pending_.pop_front();
    }
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert_value(&arguments, "m", g_variant_builder_end(&batch));
    g_variant_dict_insert_value(&arguments, "n", g_variant_new_uint32(count));
    // The floating variants built above are taken over by their containers and then by the call,
    // so none is released here.
    in_flight_ = true;
    webkit_web_view_call_async_javascript_function(
        view_, receive_function, -1, g_variant_dict_end(&arguments), nullptr, nullptr, cancellable_,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Each call owns a heap copy of the shared pointer, freed here on every path. It keeps
            // the token alive after the window is deleted, so the check below reads valid memory.
            std::unique_ptr<std::shared_ptr<Token>> token(
                static_cast<std::shared_ptr<Token>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            if (value != nullptr) {
                g_object_unref(value);
            }
            // A failed or cancelled evaluation is not retried: its messages count as taken like
            // the others, and the queue moves on.
            if (error != nullptr) {
                g_error_free(error);
            }
            if (WebWindow* window = (*token)->window) {
                window->on_evaluated();
            }
        },
        new std::shared_ptr<Token>(token_));
}

// The flag is cleared and the serials are moved out before the host is called. If the host answers
// with deliver(), a new batch can start and fill the list with its own serials, and the flush()
// below then finds it in flight and returns.
void WebWindow::on_evaluated() {
    in_flight_ = false;
    report_taken(std::exchange(in_flight_serials_, {}));
    flush();
}

void WebWindow::report_taken(const std::vector<std::uint64_t>& serials) {
    if (!reporting_) {
        return;
    }
    for (std::uint64_t serial : serials) {
        shared_.host->page_took(id_, serial);
    }
}

// The serials are copied and the queue emptied before anything is reported, so a message the host
// queues in reply is kept. A batch already on its way is not touched.
void WebWindow::drop_pending() {
    std::vector<std::uint64_t> dropped;
    for (const Pending& p : pending_) {
        dropped.push_back(p.serial);
    }
    pending_.clear();
    report_taken(dropped);
}

// Calls done once, with a text or an error. The call has neither token nor cancellable, so done
// can run after this object is deleted and must not rely on it.
void WebWindow::evaluate(const std::string& script,
                         std::function<void(base::Result<std::string>)> done) {
    using Done = std::function<void(base::Result<std::string>)>;
    webkit_web_view_evaluate_javascript(
        view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Done> done(static_cast<Done*>(data));
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value == nullptr) {
                std::string message = error != nullptr ? error->message : "no result";
                if (error != nullptr) {
                    g_error_free(error);
                }
                (*done)(base::fail(message));
                return;
            }
            // A string comes back as it is, without quotes; other values come back as JSON, so
            // {a:1} gives {"a":1}. Where there is no JSON text, as for undefined, the result is
            // the word "undefined".
            char* text = jsc_value_is_string(value) ? jsc_value_to_string(value)
                                                    : jsc_value_to_json(value, 0);
            std::string out = text != nullptr ? text : "undefined";
            g_free(text);
            g_object_unref(value);
            (*done)(std::move(out));
        },
        new Done(std::move(done)));
}

// ---------------------------------------------------------------- signals

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    if (w->reporting_) {
        w->shared_.host->window_close_requested(w->id_);
    }
    // The app decides: it destroys the window unless a handler refused.
    return TRUE;
}

// Runs when GTK destroys the toplevel on its own, since the destructor disconnects it first. The
// view must leave the shared list before its pointer is cleared, because forget_view() searches by
// that pointer.
void WebWindow::on_destroy(GtkWidget*, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    w->widget_gone_ = true;
    w->forget_view();
    w->view_ = nullptr;
    if (w->reporting_) {
        // The window is silenced before its owner hears that it is gone, and this handler does not
        // touch the object after that callback.
        w->reporting_ = false;
        w->token_->window = nullptr;
        if (w->shared_.window_gone) {
            w->shared_.window_gone(w->id_);
        }
    }
}

void WebWindow::on_shown(GtkWidget*, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    if (w->reporting_) {
        w->shared_.host->window_visibility_changed(w->id_, true);
    }
}

void WebWindow::on_hidden(GtkWidget*, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    if (w->reporting_) {
        w->shared_.host->window_visibility_changed(w->id_, false);
    }
}

// Passes on real changes only: the last state reported is remembered and a repeated notification
// is dropped. It starts as inactive, so a window that opens without focus reports nothing.
void WebWindow::on_active(GObject*, GParamSpec*, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    const bool active = gtk_window_is_active(w->window_);
    if (active == w->last_active_ || !w->reporting_) {
        return;
    }
    w->last_active_ = active;
    w->shared_.host->window_focus_changed(w->id_, active);
}

// True stops the key here; false, also when no shortcut function is set, lets it go on to the
// page.
gboolean WebWindow::on_key(GtkWidget*, GdkEventKey* event, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    // The app's shortcuts come before the page; they all use Ctrl+Shift, so
    // the keys a terminal program needs go through to the page.
    return w->reporting_ && w->shared_.shortcut && w->shared_.shortcut(event);
}

// The GDK window exists only once the widget is realized, so build() cannot do this. If both
// minimizing and maximizing are allowed, the window manager's defaults are left alone.
void WebWindow::on_realize(GtkWidget* widget, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    // GDK_FUNC_ALL with other flags means "all but these".
    int functions = GDK_FUNC_ALL;
    if (!w->options_.minimizable) {
        functions |= GDK_FUNC_MINIMIZE;
    }
    if (!w->options_.maximizable) {
        functions |= GDK_FUNC_MAXIMIZE;
    }
    if (functions != GDK_FUNC_ALL) {
        gdk_window_set_functions(gtk_widget_get_window(widget),
                                 static_cast<GdkWMFunction>(functions));
    }
}

void WebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    // At the commit the new page replaces the old one and the view's address is the new page's;
    // earlier stages could still describe the page being left.
    if (event != WEBKIT_LOAD_COMMITTED) {
        return;
    }
    const char* uri = webkit_web_view_get_uri(view);
    w->page_uri_ = uri != nullptr ? uri : "";
    // on_script_message relies on this flag to accept calls. It is false until the first commit,
    // and both it and the address are updated before the host hears of the load.
    w->local_content_ = is_app_content(w->page_uri_, w->shared_.origin);
    // Messages for the page that just went must not reach its successor.
    w->drop_pending();
    if (w->reporting_) {
        w->shared_.host->page_loaded(w->id_);
    }
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    // A rule that throws counts as a refusal. The exception has to stop here, as it must not
    // unwind through GLib's C frames.
    auto ask = [](const std::function<bool(const std::string&)>& rule, const std::string& url) {
        try {
            return rule(url);
        } catch (...) {
            return false;
        }
    };
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string url = uri != nullptr ? uri : "";
        // Without a rule each navigation is allowed. A missing address reaches the rule as an
        // empty text.
        if (w->options_.on_navigation && !ask(w->options_.on_navigation, url)) {
            webkit_policy_decision_ignore(decision);
        } else {
            webkit_policy_decision_use(decision);
        }
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // The window's rule hears of the request; whatever it says, this
        // backend's own handling opens no further web view.
        if (w->options_.on_new_window) {
            (void)ask(w->options_.on_new_window, uri != nullptr ? uri : "");
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        // What the web view cannot show would become a download: refused.
        if (!webkit_response_policy_decision_is_mime_type_supported(
                WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // False leaves the decision to WebKit's default handling, which goes on with the response.
        return FALSE;
    }
    default:
        return FALSE;
    }
}

GtkWidget* WebWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
    // A script's window.open comes here without a policy decision first.
    auto* w = static_cast<WebWindow*>(self);
    // The rule's answer is ignored and its exceptions are swallowed; returning null below is what
    // keeps a new view from opening.
    if (w->options_.on_new_window) {
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        try {
            (void)w->options_.on_new_window(uri != nullptr ? uri : "");
        } catch (...) {
        }
    }
    return nullptr;
}

// Starts from refusal and allows only microphone or camera, and only if the window's rule says so.
// A missing rule, a rule that throws or a request for screen capture all end in a refusal.
gboolean WebWindow::on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    bool allow = false;
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        const bool audio = webkit_user_media_permission_is_for_audio_device(media);
        const bool video = webkit_user_media_permission_is_for_video_device(media);
        const bool display = webkit_user_media_permission_is_for_display_device(media);
        if (!display && (audio || video) && w->options_.on_media_capture) {
            // A request for both devices is asked as one kind, so the rule grants both or neither.
            const ui::MediaKind kind = audio && video ? ui::MediaKind::camera_and_microphone
                                       : video        ? ui::MediaKind::camera
                                                      : ui::MediaKind::microphone;
            try {
                allow = w->options_.on_media_capture(kind) == ui::MediaDecision::allow;
            } catch (...) {
                allow = false;
            }
        }
    }
    // Every other request (location, notifications, clipboard, devices) is
    // refused: no view of the app asks for one.
    if (allow) {
        webkit_permission_request_allow(request);
    } else {
        webkit_permission_request_deny(request);
    }
    return TRUE;
}

void WebWindow::on_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                      gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    // An end that the app asked for through the API is not a crash and does not use up a reload.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || !w->reporting_) {
        return;
    }
    ++w->crashes_;
    // The evaluation on its way ended with its process, so the flag is cleared to let messages for
    // the reloaded page go out. What was sent and what still waited are both reported as taken, or
    // the app would go on waiting for them.
    w->in_flight_ = false;
    w->report_taken(std::exchange(w->in_flight_serials_, {}));
    w->drop_pending();
    // The count covers the window's whole life and is not reset by a good load: ends 1, 2 and 3
    // reload the page, the fourth leaves it stopped.
    if (w->crashes_ > max_reloads) {
        std::fprintf(stderr, "kiv-app: the window %s stopped showing its page: %s\n",
                     w->options_.label.c_str(), termination_text(reason));
        return;
    }
    std::fprintf(stderr, "kiv-app: the window %s reloads its page: %s\n", w->options_.label.c_str(),
                 termination_text(reason));
    webkit_web_view_reload(view);
}

// Checks in turn that the window still reports, that the value is a string, that it decodes to a
// call and that the page is the app's own. Each failure answers the page's promise with an error,
// and true tells WebKit that the reply is dealt with here.
gboolean WebWindow::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    if (!w->reporting_) {
        webkit_script_message_reply_return_error_message(reply, "the window is closing");
        return TRUE;
    }
    if (!jsc_value_is_string(value)) {
        webkit_script_message_reply_return_error_message(reply, "the message is not a JSON text");
        return TRUE;
    }
    char* raw = jsc_value_to_string(value);
    std::string text = raw != nullptr ? raw : "";
    g_free(raw);
    auto call = ui::wire::decode_call(text);
    if (!call) {
        webkit_script_message_reply_return_error_message(reply, call.error().c_str());
        return TRUE;
    }
    // Only the app's own pages may reach the app; the page cannot claim to
    // be one, the web view's committed address decides.
    if (!w->local_content_) {
        // The refusal comes after decoding so that it can name the command the page tried to call.
        const std::string refused =
            call->command + " not allowed: the page does not show the app's own content";
        webkit_script_message_reply_return_error_message(reply, refused.c_str());
        return TRUE;
    }
    // The answer travels through window.__kivReceive with the other messages,
    // in order; the promise postMessage returned settles as undefined.
    w->shared_.host->ipc_call(w->id_, true, std::move(*call));
    return TRUE;
}

} // namespace kiv::platform::gtk
