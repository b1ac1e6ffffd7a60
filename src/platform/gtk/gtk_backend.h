#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/backend.h"

namespace kiv::platform::gtk {

// One file of the app's own content as the web views receive it.
struct Content {
    std::string bytes;
    // The media type, as "text/html; charset=utf-8".
    std::string content_type;
    // Sent as the response's Content-Security-Policy header; empty sends none.
    std::string content_security_policy;
};

// Looks up the app's own content by the URL path of a request ("/index.html",
// "/assets/index-<tag>.js", percent-decoded, without query or fragment).
// Nothing answers 404. Runs on the main thread.
using ContentProvider = std::function<std::optional<Content>(std::string_view path)>;

// For tests: whether a tray host shows the tray icon, and where.
struct TrayGeometry {
    // In an X11 system tray.
    bool embedded = false;
    ui::PhysicalRect rect;
    // As a StatusNotifierItem registered with the session bus's watcher,
    // which has a host to draw it.
    bool status_notifier = false;
};

// The desktop backend: GTK 3 windows holding WebKitGTK web views that show
// the app's own content from its URI scheme, the pages' IPC bridge, a tray
// icon (a StatusNotifierItem, or in the X11 system tray), menus, dialogs
// and monitors.
//
// Every operation but wake(), open_path() and open_url() runs on the main
// thread (the thread that called create()); anything else fails.
class GtkBackend final : public ui::Backend {
public:
    struct Options {
        // The app's content is served as "<scheme>://<host>/<path>".
        std::string scheme = "kiv";
        std::string host = "app";
        ContentProvider content;
        // The program's name for the window system (its WM_CLASS) and the
        // name shown to the user (the About dialog, window lists).
        std::string program_name = "kiv-app";
        std::string application_name = "kiv";
    };

    // Opens the display and prepares the web engine. Fails with a message
    // for the user when there is no display to show windows on.
    static base::Result<std::unique_ptr<GtkBackend>> create(Options options);

    ~GtkBackend() override;
    GtkBackend(const GtkBackend&) = delete;
    GtkBackend& operator=(const GtkBackend&) = delete;

    // ---- ui::Backend ----
    void attach(ui::BackendHost& host) override;
    void run_loop() override;
    void quit_loop() override;
    void wake() override;
    std::string content_origin() const override;
    base::Status create_window(ui::WindowId window, const ui::WindowOptions& options) override;
    base::Status destroy_window(ui::WindowId window) override;
    base::Status show_window(ui::WindowId window) override;
    base::Status hide_window(ui::WindowId window) override;
    base::Status unminimize_window(ui::WindowId window) override;
    base::Status focus_window(ui::WindowId window) override;
    base::Status set_window_position(ui::WindowId window, const ui::Position& position) override;
    base::Status set_window_size(ui::WindowId window, const ui::Size& size) override;
    base::Result<ui::PhysicalPosition> window_outer_position(ui::WindowId window) override;
    base::Result<double> window_scale_factor(ui::WindowId window) override;
    base::Result<bool> window_is_visible(ui::WindowId window) override;
    base::Result<bool> window_is_focused(ui::WindowId window) override;
    base::Status deliver_to_page(ui::WindowId window, const ui::PageMessage& message) override;
    base::Status create_menu(ui::MenuId menu) override;
    base::Status create_menu_item(ui::ItemId item, const ui::MenuItemSpec& spec) override;
    base::Status menu_insert(ui::MenuId menu, ui::ItemId item, std::size_t position) override;
    base::Status menu_remove(ui::MenuId menu, ui::ItemId item) override;
    base::Status item_set_text(ui::ItemId item, const std::string& text) override;
    base::Status item_set_enabled(ui::ItemId item, bool enabled) override;
    base::Status item_set_checked(ui::ItemId item, bool checked) override;
    base::Status set_app_menu(ui::MenuId menu) override;
    base::Status create_tray(ui::TrayId tray, const ui::TraySpec& spec) override;
    base::Status tray_set_tooltip(ui::TrayId tray, const std::string& text) override;
    base::Status tray_set_menu_on_left_click(ui::TrayId tray, bool on) override;
    base::Status tray_set_highlight(ui::TrayId tray, bool on) override;
    base::Result<std::vector<ui::Monitor>> monitors() override;
    base::Status set_activation_policy(ui::ActivationPolicy policy) override;
    base::Status show_message_dialog(ui::DialogId dialog, const ui::MessageDialog& spec,
                                     std::optional<ui::WindowId> parent) override;
    base::Status show_folder_dialog(ui::DialogId dialog, const ui::FolderDialog& spec,
                                    std::optional<ui::WindowId> parent) override;
    base::Status open_path(const std::filesystem::path& path) override;
    base::Status open_url(const std::string& url) override;

    // ---- for tests (main thread) ----

    // The tray icon with this id: whether a tray host shows it, and where.
    std::optional<TrayGeometry> tray_geometry(const std::string& tray_id) const;
    // Whether the tray's menu is on screen.
    bool tray_menu_open(const std::string& tray_id) const;
    // The URI the window's web view shows, and whether it is the app's own
    // content, as the bridge judges it.
    base::Result<std::pair<std::string, bool>> window_page(ui::WindowId window) const;
    // The X11 window id of the window's frame (0 before it is shown).
    base::Result<unsigned long> window_xid(ui::WindowId window) const;
    // Runs a script in the window's page, as the user could from a
    // developer console; the result comes back as text.
    base::Status evaluate_script(ui::WindowId window, const std::string& script,
                                 std::function<void(base::Result<std::string>)> done);

    // Answers an open message dialog as a click on the button with this
    // label does; an empty label closes it without an answer.
    base::Status click_dialog_button(const std::string& label);

    struct Impl;

private:
    explicit GtkBackend(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace kiv::platform::gtk
