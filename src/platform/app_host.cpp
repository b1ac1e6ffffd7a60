/*
 * Passes the backend's reports on to the app's registries, router, event bus and dialog broker.
 * Most reports are handled directly, before control returns to the backend. Close, reopen and exit
 * requests go through App::post instead, so they join the main thread's queue that
 * run_posted_tasks() empties.
 */
#include "platform/app_host.h"

#include "platform/app.h"
#include "platform/call_router.h"
#include "platform/dialog_broker.h"
#include "platform/event_bus.h"
#include "platform/menu_registry.h"
#include "platform/window_registry.h"

namespace kiv::platform::ui {

void AppHost::run_posted_tasks() {
    app_.queue_.run_pending();
}

// The task holds a bare pointer to the window registry, so the registry must outlive the queue. A
// post that fails drops the request.
void AppHost::window_close_requested(WindowId window) {
    (void)app_.post([windows = app_.windows_.get(), window] { windows->close_requested(window); });
}

void AppHost::window_destroyed(WindowId window) {
    app_.windows_->destroyed(window);
}

void AppHost::window_focus_changed(WindowId window, bool focused) {
    app_.windows_->focus_changed(window, focused);
}

void AppHost::window_visibility_changed(WindowId window, bool visible) {
    app_.events_->visibility_changed(window, visible);
}

void AppHost::page_loaded(WindowId window) {
    app_.windows_->page_loaded(window);
}

// `local_content` goes on unchanged, because the grant check decides by it.
void AppHost::ipc_call(WindowId window, bool local_content, IncomingCall call) {
    app_.calls_->route(window, local_content, std::move(call));
}

void AppHost::page_took(WindowId window, std::uint64_t serial) {
    app_.windows_->page_took(window, serial);
}

void AppHost::menu_item_chosen(ItemId item) {
    app_.menus_->item_chosen(item);
}

void AppHost::tray_event(TrayId tray, const TrayEvent& event) {
    app_.menus_->tray_event(tray, event);
}

void AppHost::dialog_answered(DialogId dialog, DialogAnswer answer) {
    app_.dialogs_->answered(dialog, std::move(answer));
}

void AppHost::folder_chosen(DialogId dialog, FolderChoice choice) {
    app_.dialogs_->chosen(dialog, std::move(choice));
}

void AppHost::reopen_requested() {
    (void)app_.post([app = &app_] { app->reopen(); });
}

// The optional is captured as it is, so "no code" stays distinct from code 0 when the task runs.
void AppHost::exit_requested(std::optional<int> code) {
    (void)app_.post([app = &app_, code] { app->handle_exit_request(code); });
}

// Skips handle_exit_request() and the queue, so no handler gets to refuse this exit.
void AppHost::terminate(int code) {
    app_.begin_exit(code);
}

} // namespace kiv::platform::ui
