#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/backend.h"

namespace kiv::platform::headless {

// The operations a test can make fail (fail_next).
enum class Op {
    create_window,
    destroy_window,
    show_window,
    hide_window,
    unminimize_window,
    focus_window,
    set_window_position,
    set_window_size,
    window_outer_position,
    window_scale_factor,
    window_is_visible,
    window_is_focused,
    deliver_to_page,
    create_menu,
    create_menu_item,
    menu_insert,
    menu_remove,
    item_set_text,
    item_set_enabled,
    item_set_checked,
    set_app_menu,
    create_tray,
    tray_set_tooltip,
    tray_set_menu_on_left_click,
    tray_set_highlight,
    monitors,
    set_activation_policy,
    show_message_dialog,
    show_folder_dialog,
    open_path,
    open_url,
};

// One window as the backend holds it.
struct WindowState {
    ui::WindowId id = 0;
    ui::WindowOptions options;
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    ui::PhysicalPosition position;
    ui::PhysicalSize size;
    double scale_factor = 1.0;
    // The current document's number: 1 for the first, one more per reload
    // or navigation.
    std::uint64_t page = 1;
    // A held page takes no messages (hold_page); they wait for it.
    bool holding = false;
};

// One message a page received, with the number of the document it reached.
struct Delivery {
    std::uint64_t page = 0;
    ui::PageMessage message;
};

// An entry of a menu as it stands.
struct MenuEntry {
    ui::ItemId item = 0;
    ui::MenuItemSpec spec;
};

struct TrayState {
    ui::TrayId tray = 0;
    ui::TraySpec spec;
    bool highlighted = false;
};

struct DialogRecord {
    enum class Kind { message, folder };
    ui::DialogId dialog = 0;
    Kind kind = Kind::message;
    ui::MessageDialog message;
    ui::FolderDialog folder;
    std::optional<std::string> parent; // the parent window's label
    bool answered = false;
};

// The answer to a command, as the calling page got it.
struct Reply {
    bool ok = false;
    ui::Body body;

    // The body as JSON (null for bytes).
    nlohmann::json json() const;
};

// An in-memory backend with a real event loop on the app's main thread.
// It records what the app builds and shows, checks that every window, menu
// and tray call comes on the main thread, and lets a test (or a test host
// with a transport of its own) act as the user, the system and the pages.
// Every driver call may be made from any thread.
class HeadlessBackend final : public ui::Backend {
public:
    struct Options {
        // A toolkit call from another thread aborts, as it would crash a real
        // toolkit; tests of this check turn it off and read the record.
        bool abort_on_thread_violation = true;
        std::vector<ui::Monitor> monitors = default_monitors();
        std::string content_origin = "kiv://app";
        // Keep a copy of every message a page received (deliveries()); a
        // benchmark moving gigabytes reads them through the page sink only.
        bool keep_deliveries = true;
    };

    static std::vector<ui::Monitor> default_monitors();

    HeadlessBackend();
    explicit HeadlessBackend(Options options);
    ~HeadlessBackend() override;

    // ---- Backend ----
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

    // ---- driving: the user and the system ----

    // The next `times` calls of `op` fail with `message`.
    void fail_next(Op op, std::string message, int times = 1);
    base::Status request_close(const std::string& label);
    base::Status focus(const std::string& label);
    base::Status lose_focus(const std::string& label);
    base::Status minimize(const std::string& label);
    base::Status click_tray(const std::string& tray_id, ui::TrayEvent event);
    // Chooses the enabled item with this id in the app menu or the tray
    // menu (a check item toggles its mark, as toolkits do).
    base::Status choose_menu_item(const std::string& id);
    base::Status answer_dialog(ui::DialogId dialog, ui::DialogAnswer answer);
    base::Status choose_folder(ui::DialogId dialog, ui::FolderChoice choice);
    base::Status request_exit(std::optional<int> code);
    base::Status reopen();
    base::Status terminate(int code);
    void set_monitors(std::vector<ui::Monitor> monitors);
    // Returns when the main thread has nothing left to do.
    base::Status settle();

    // ---- driving: the pages ----

    // Sends a command from the window's page; returns the call's id.
    base::Result<std::uint64_t> send_call(const std::string& label, std::string command,
                                          ui::Payload payload, bool local_content = true);
    // Waits for the answer to a call.
    base::Result<Reply> wait_reply(const std::string& label, std::uint64_t call,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // send_call and wait_reply.
    base::Result<Reply> invoke(const std::string& label, std::string command,
                               ui::Payload payload = nlohmann::json::object(),
                               bool local_content = true);
    // Feeds one wire-format message (ipc_wire.h) from the window's page.
    base::Status feed(const std::string& label, std::string_view wire_message,
                      bool local_content = true);
    // Gets every message handed to a page (on the main thread).
    void set_page_sink(std::function<void(const std::string& label, const ui::PageMessage&)> sink);
    // A new document in the window (reload): its channels and listeners end,
    // and the messages a held page had not taken are dropped.
    base::Status reload(const std::string& label);
    // The page stops taking messages: they wait for it, and the app counts
    // them as not taken; a latest-only event replaces a waiting one of its
    // listener, as a page's queue does. With false it takes every waiting
    // one and goes on taking each as it comes (the default).
    base::Status hold_page(const std::string& label, bool hold);
    // A held page takes its oldest `messages` waiting messages.
    base::Status take_from_page(const std::string& label, std::size_t messages);
    // The page asks to go to `url`; true when the window's rule let it. Gone
    // to, it is a new document as after reload.
    base::Result<bool> navigate(const std::string& label, const std::string& url);
    base::Result<bool> request_new_window(const std::string& label, const std::string& url);
    base::Result<ui::MediaDecision> request_media(const std::string& label, ui::MediaKind kind);

    // ---- records ----

    std::optional<WindowState> window(const std::string& label) const;
    std::vector<WindowState> windows() const;
    // Every label ever built, in order.
    std::vector<std::string> created_labels() const;
    std::vector<Delivery> deliveries(const std::string& label) const;
    // The messages on one channel of the window's current page, in order.
    std::vector<ui::Body> channel_messages(const std::string& label, std::uint64_t channel) const;
    // The events the window's pages received.
    std::vector<ui::PageMessage> events(const std::string& label) const;
    std::vector<MenuEntry> menu(ui::MenuId menu) const;
    std::optional<ui::MenuId> app_menu() const;
    std::optional<TrayState> tray(const std::string& id) const;
    std::optional<MenuEntry> item(ui::ItemId item) const;
    std::vector<DialogRecord> dialogs() const;
    // The oldest dialog still waiting for an answer.
    std::optional<DialogRecord> open_dialog() const;
    std::vector<ui::ActivationPolicy> activation_policies() const;
    // "path:<path>" and "url:<url>", in order.
    std::vector<std::string> opened() const;
    // The operations called off the main thread.
    std::vector<std::string> thread_violations() const;
    bool loop_running() const;

private:
    base::Status check(Op op, const char* name);
    std::optional<std::string> take_failure(Op op);
    WindowState* find(ui::WindowId window);
    // The operation's injected failure, then one read of a window's state.
    template <class T, class Read>
    base::Result<T> read_window(Op op, const char* name, ui::WindowId window, Read read);
    WindowState* find(const std::string& label);
    // What `change` returns are the serials of the messages the page took.
    using PageChange = std::function<std::vector<std::uint64_t>(WindowState&)>;
    base::Status settle_page(const std::string& label, const PageChange& change,
                             bool loaded = false);
    base::Status settle_page(ui::WindowId window, const PageChange& change, bool loaded);
    // Under the lock: the oldest `count` messages waiting for a held page
    // leave its queue; returns their serials.
    std::vector<std::uint64_t> take_waiting(ui::WindowId window, std::size_t count);
    // Under the lock: the window shows a new document, and what its held
    // page had not taken went with the old one.
    std::vector<std::uint64_t> new_document(WindowState& w);
    void set_focus_locked(ui::WindowId window, std::vector<std::pair<ui::WindowId, bool>>& changes);
    void report_focus(const std::vector<std::pair<ui::WindowId, bool>>& changes);
    double scale_for_new_window() const;
    // Runs `task` on the loop and waits for it.
    base::Status on_loop(std::function<void()> task);
    // Runs `body` on the loop and hands its status back.
    base::Status drive(const std::function<base::Status()>& body);
    bool post_to_loop(std::function<void()> task);

    Options options_;
    ui::BackendHost* host_ = nullptr;
    std::thread::id main_thread_;

    mutable std::mutex loop_mutex_;
    std::condition_variable loop_wake_;
    std::deque<std::function<void()>> loop_tasks_;
    bool loop_running_ = false;
    bool loop_quit_ = false;
    bool loop_ended_ = false;
    std::uint64_t loop_executed_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable delivered_;
    std::map<ui::WindowId, WindowState> windows_;
    std::map<ui::WindowId, std::vector<Delivery>> deliveries_;
    std::vector<std::string> created_labels_;
    // The last window built with each label (its deliveries outlive it).
    std::map<std::string, ui::WindowId> label_ids_;
    std::map<ui::MenuId, std::vector<ui::ItemId>> menus_;
    std::map<ui::ItemId, ui::MenuItemSpec> items_;
    std::optional<ui::MenuId> app_menu_;
    std::map<ui::TrayId, TrayState> trays_;
    std::vector<DialogRecord> dialogs_;
    std::vector<ui::ActivationPolicy> policies_;
    std::vector<std::string> opened_;
    std::vector<std::string> violations_;
    std::map<Op, std::vector<std::string>> failures_;
    std::map<ui::WindowId, std::uint64_t> next_call_;
    std::function<void(const std::string&, const ui::PageMessage&)> page_sink_;
    // The messages a held page has not taken, as a page's queue holds them.
    struct Waiting {
        std::uint64_t serial = 0;
        std::string latest_key; // set for a latest-only event
        ui::Body body;
    };
    std::map<ui::WindowId, std::deque<Waiting>> waiting_;
};

} // namespace kiv::platform::headless
