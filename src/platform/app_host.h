/*
 * Implements the backend's callback interface on top of one reference to the app, with no state of
 * its own. There is no lock here because the reports arrive on the main thread.
 */
#pragma once

#include "platform/backend.h"

namespace kiv::platform::ui {

class App;

// The backend's way into the app: hands each report to the part of the app
// it concerns.
class AppHost final : public BackendHost {
public:
    // Stores the reference without owning the app, so the app must outlive this host and any
    // backend still calling it.
    explicit AppHost(App& app) : app_(app) {}

    void run_posted_tasks() override;
    void window_close_requested(WindowId window) override;
    void window_destroyed(WindowId window) override;
    void window_focus_changed(WindowId window, bool focused) override;
    void window_visibility_changed(WindowId window, bool visible) override;
    void page_loaded(WindowId window) override;
    void ipc_call(WindowId window, bool local_content, IncomingCall call) override;
    void page_took(WindowId window, std::uint64_t serial) override;
    void menu_item_chosen(ItemId item) override;
    void tray_event(TrayId tray, const TrayEvent& event) override;
    void dialog_answered(DialogId dialog, DialogAnswer answer) override;
    void folder_chosen(DialogId dialog, FolderChoice choice) override;
    void reopen_requested() override;
    // Answered later from the app's queue, unlike terminate(), which begins the exit before it
    // returns.
    void exit_requested(std::optional<int> code) override;
    void terminate(int code) override;

private:
    App& app_;
};

} // namespace kiv::platform::ui
