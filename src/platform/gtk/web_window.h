#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/gtk/shared.h"
#include "platform/ipc.h"
#include "platform/window.h"

namespace kiv::platform::gtk {

// One app window: a GTK toplevel holding one WebKit web view that shows the
// app's content, with the page's half of the IPC bridge.
//
// The window is identified to the app by the web view's own content
// manager: a message can only have come from the page of this web view,
// whatever the page says.
class WebWindow {
public:
    WebWindow(Shared& shared, ui::WindowId id, const ui::WindowOptions& options);
    // Destroys the widgets without reporting anything to the host.
    ~WebWindow();
    WebWindow(const WebWindow&) = delete;
    WebWindow& operator=(const WebWindow&) = delete;

    ui::WindowId id() const { return id_; }
    const std::string& label() const { return options_.label; }
    GtkWindow* window() const { return window_; }
    WebKitWebView* view() const { return view_; }

    // Stops every report to the host and hides the window; the object is
    // deleted later, outside the signal handler that may be running.
    void detach();

    void show();
    void hide();
    void unminimize();
    void focus();
    void move(const ui::Position& position);
    void resize(const ui::Size& size);
    ui::PhysicalPosition outer_position() const;
    double scale_factor() const;
    bool visible() const;
    bool focused() const;
    // Follows the app's activation policy: listed in the taskbar or not.
    void apply_taskbar_policy();

    // Queues one message for the current page; messages reach the page in
    // the order queued.
    void deliver(const ui::PageMessage& message);

    // The committed URI of the current page and whether it is the app's own
    // content.
    const std::string& page_uri() const { return page_uri_; }
    bool local_content() const { return local_content_; }

    void evaluate(const std::string& script, std::function<void(base::Result<std::string>)> done);

private:
    struct Token {
        WebWindow* window = nullptr;
    };

    void build();
    void forget_view();
    void flush();
    void on_evaluated();
    // Tells the app the page took (or dropped) these messages.
    void report_taken(const std::vector<std::uint64_t>& serials);
    // The waiting messages will never reach the page: they count as taken.
    void drop_pending();

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static void on_shown(GtkWidget*, gpointer self);
    static void on_hidden(GtkWidget*, gpointer self);
    static void on_active(GObject*, GParamSpec*, gpointer self);
    static void on_realize(GtkWidget*, gpointer self);
    static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
    static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer self);
    static void on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                      gpointer self);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer self);

    Shared& shared_;
    const ui::WindowId id_;
    const ui::WindowOptions options_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* content_manager_ = nullptr;
    GCancellable* cancellable_ = nullptr;
    std::shared_ptr<Token> token_;

    bool reporting_ = true;
    bool widget_gone_ = false;
    bool transparent_ = false;
    bool last_active_ = false;
    int crashes_ = 0;

    std::string page_uri_;
    bool local_content_ = false;

    // A message waiting for the page: its wire text, its serial, and for a
    // latest-only event the key (event and listener) a newer one replaces
    // it by.
    struct Pending {
        std::string text;
        std::uint64_t serial = 0;
        std::string latest_key;
    };
    // One batch at a time is on its way.
    std::deque<Pending> pending_;
    bool in_flight_ = false;
    // The messages the evaluation on its way carries.
    std::vector<std::uint64_t> in_flight_serials_;
};

} // namespace kiv::platform::gtk
