#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/dialog.h"
#include "platform/ipc.h"
#include "platform/menu.h"
#include "platform/tray.h"
#include "platform/ui_types.h"
#include "platform/window.h"

namespace kiv::platform::ui {

// What the backend reports to the app. Every call is made on the main
// thread, from the backend's event loop.
class BackendHost {
public:
    virtual ~BackendHost() = default;

    // Runs the tasks posted to the main thread (asked for with wake()).
    virtual void run_posted_tasks() = 0;

    // The user (or the system) asks a window to close.
    virtual void window_close_requested(WindowId window) = 0;
    // A window went away without the app asking.
    virtual void window_destroyed(WindowId window) = 0;
    virtual void window_focus_changed(WindowId window, bool focused) = 0;
    // The window was shown or hidden (by the app or by anything else); a
    // shown window is reported before it is drawn.
    virtual void window_visibility_changed(WindowId window, bool visible) = 0;
    // A new document started in the window's web view (first load, reload,
    // navigation): the previous page's channels and listeners end.
    virtual void page_loaded(WindowId window) = 0;
    // A command from the window's page. `local_content` tells whether the
    // page shows the app's own content; the backend knows, the page cannot
    // claim it.
    virtual void ipc_call(WindowId window, bool local_content, IncomingCall call) = 0;
    // The window's page has taken the message deliver_to_page handed over
    // with this serial. Messages may be taken out of the order they were
    // handed over: one dropped with a page that went (reload, navigation,
    // crash) or replaced by a newer one while it waited counts as taken.
    virtual void page_took(WindowId window, std::uint64_t serial) = 0;

    virtual void menu_item_chosen(ItemId item) = 0;
    virtual void tray_event(TrayId tray, const TrayEvent& event) = 0;
    virtual void dialog_answered(DialogId dialog, DialogAnswer answer) = 0;
    virtual void folder_chosen(DialogId dialog, FolderChoice choice) = 0;

    // The system asks the app to come forward (a click on its launcher).
    virtual void reopen_requested() = 0;
    // The event loop wants to end: with no code it may be refused; with a
    // code it ends unless refused (a restart code always ends it).
    virtual void exit_requested(std::optional<int> code) = 0;
    // The loop must end now (session ending): no request, just the exit.
    virtual void terminate(int code) = 0;
};

struct TraySpec {
    std::string id;
    std::vector<std::uint8_t> icon;
    bool icon_is_template = false;
    std::string tooltip;
    std::optional<MenuId> menu;
    bool menu_on_left_click = true;
};

// A toolkit under the app: the desktop one (GTK with WebKitGTK) or the
// headless one of the tests. The app calls every operation but wake(),
// open_path() and open_url() on the main thread, and each window, menu,
// item, tray or dialog number it passes was made by the app for that
// object. Menu items and menus live until the app ends.
class Backend {
public:
    virtual ~Backend() = default;

    // Called once, on the main thread, before anything else.
    virtual void attach(BackendHost& host) = 0;
    // Runs the event loop on the calling (main) thread until quit_loop().
    virtual void run_loop() = 0;
    // Ends the loop; also called when the setup failed before it ran.
    virtual void quit_loop() = 0;
    // From any thread: have the loop call host.run_posted_tasks() soon.
    virtual void wake() = 0;

    // The scheme and host the app's own content is served from, as
    // "kiv://app": navigation rules compare against it.
    virtual std::string content_origin() const = 0;

    virtual base::Status create_window(WindowId window, const WindowOptions& options) = 0;
    // Destroying raises no close request and is not reported back.
    virtual base::Status destroy_window(WindowId window) = 0;
    virtual base::Status show_window(WindowId window) = 0;
    virtual base::Status hide_window(WindowId window) = 0;
    virtual base::Status unminimize_window(WindowId window) = 0;
    virtual base::Status focus_window(WindowId window) = 0;
    virtual base::Status set_window_position(WindowId window, const Position& position) = 0;
    virtual base::Status set_window_size(WindowId window, const Size& size) = 0;
    virtual base::Result<PhysicalPosition> window_outer_position(WindowId window) = 0;
    virtual base::Result<double> window_scale_factor(WindowId window) = 0;
    virtual base::Result<bool> window_is_visible(WindowId window) = 0;
    virtual base::Result<bool> window_is_focused(WindowId window) = 0;
    // Hands one message to the window's current page. Each message it
    // accepts is reported once through host.page_took, by its serial, when
    // the page has taken it; a refused one is not.
    virtual base::Status deliver_to_page(WindowId window, const PageMessage& message) = 0;

    virtual base::Status create_menu(MenuId menu) = 0;
    virtual base::Status create_menu_item(ItemId item, const MenuItemSpec& spec) = 0;
    virtual base::Status menu_insert(MenuId menu, ItemId item, std::size_t position) = 0;
    virtual base::Status menu_remove(MenuId menu, ItemId item) = 0;
    virtual base::Status item_set_text(ItemId item, const std::string& text) = 0;
    virtual base::Status item_set_enabled(ItemId item, bool enabled) = 0;
    virtual base::Status item_set_checked(ItemId item, bool checked) = 0;
    virtual base::Status set_app_menu(MenuId menu) = 0;

    virtual base::Status create_tray(TrayId tray, const TraySpec& spec) = 0;
    virtual base::Status tray_set_tooltip(TrayId tray, const std::string& text) = 0;
    virtual base::Status tray_set_menu_on_left_click(TrayId tray, bool on) = 0;
    virtual base::Status tray_set_highlight(TrayId tray, bool on) = 0;

    virtual base::Result<std::vector<Monitor>> monitors() = 0;
    virtual base::Status set_activation_policy(ActivationPolicy policy) = 0;

    // Shows a dialog without waiting; the answer comes through the host.
    virtual base::Status show_message_dialog(DialogId dialog, const MessageDialog& spec,
                                             std::optional<WindowId> parent) = 0;
    virtual base::Status show_folder_dialog(DialogId dialog, const FolderDialog& spec,
                                            std::optional<WindowId> parent) = 0;

    // Open a file or a URL in the user's default application; they return
    // once the application has been started. Any thread.
    virtual base::Status open_path(const std::filesystem::path& path) = 0;
    virtual base::Status open_url(const std::string& url) = 0;
};

} // namespace kiv::platform::ui
