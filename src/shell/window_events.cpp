/*
 * Sorts window events by the window's label: on_window_event passes each event to the chat handler
 * and then to the wizard handler, and either returns at once for a window that is not its own. A
 * chat close request is held back while the terminal's child runs; the window is hidden and a
 * thread stops the session and destroys the window. A destroyed event takes the session out of the
 * shared map in `chats`. The `closing` flag on the session and the `quitting` flag on the chats
 * keep repeated closes and a running quit from doing the work twice.
 */
#include "shell/window_events.h"

#include <exception>
#include <memory>
#include <thread>

#include "chat/chats.h"
#include "core/app_log.h"
#include "platform/app.h"
#include "platform/posix/threads.h"
#include "shell/dock.h"
#include "shell/window_openers.h"
#include "wizard/wizard_state.h"

namespace kiv::shell {

namespace ui = platform::ui;

namespace {

// Stops a session whose window has gone, on an unnamed thread, without
// waiting. When no thread can be started the session goes back into the
// map under a key no window can have, so the quit's stop of every session
// still ends its child.
void stop_in_background(const Services& services, chat::Chats& chats, const std::string& label,
                        std::shared_ptr<chat::PtySession> session) {
    try {
        std::thread([session]() mutable {
            // The lambda has its own copy of the pointer, so when the thread's constructor throws,
            // `session` here still holds the session for the catch block.
            chat::close_and_stop_session(std::move(session));
        }).detach();
    } catch (const std::exception& error) {
        core::log_app(services.core.get(),
                      std::string("a terminal stop thread could not start: ") + error.what());
        chats.sessions.lock()->emplace("closed window " + label, std::move(session));
    }
}

// Removes the window's session; stops it when its child still runs.
void forget_session(const Services& services, chat::Chats& chats, const std::string& label) {
    std::shared_ptr<chat::PtySession> session = chat::remove_session(chats, label);
    // A session whose child has already exited needs no thread: it is just released with this
    // pointer.
    if (session && !chat::session_exit_state(*session)) {
        stop_in_background(services, chats, label, std::move(session));
    }
}

// Skips `gone` by its id, so the answer is right whether or not the app still lists the window
// while its destroyed event is handled.
bool other_chat_window_exists(ui::App& app, const ui::Window& gone) {
    for (const ui::Window& window : app.windows()) {
        if (window.id() != gone.id() && is_chat_label(window.label())) {
            return true;
        }
    }
    return false;
}

void chat_close_requested(const Services& services, const ui::Window& window,
                          ui::WindowEvent& event) {
    auto chats = services.chats;
    if (!chats) {
        return;
    }
    std::shared_ptr<chat::PtySession> session = chat::find_session(*chats, window.label());
    // Returning before prevent_close lets the window close at once, as there is no child left to
    // stop.
    if (!session || chat::session_exit_state(*session)) {
        return;
    }
    // Comes before the `closing` test, so a second request during the stop is held back too.
    // exchange returns the old value: the first request gets false and goes on, later ones get
    // true and stop here.
    event.prevent_close();
    if (session->closing.exchange(true)) {
        // A stop is under way; the window closes when it has finished.
        return;
    }
    (void)window.hide();
    base::Status started =
        platform::posix::spawn_named_thread("kiv-chat-close", [window, session]() mutable {
            chat::stop_and_destroy_chat_window(std::move(window), std::move(session));
        });
    if (!started) {
        core::log_app(services.core.get(),
                      "a chat close thread could not start: " + started.error());
    }
}

void chat_destroyed(ui::App& app, const Services& services, const ui::Window& window) {
    auto chats = services.chats;
    if (chats) {
        forget_session(services, *chats, window.label());
        // The session is forgotten during a quit as well; only the Dock icon is then left as it
        // is.
        if (chats->quitting.load()) {
            return;
        }
    }
    if (other_chat_window_exists(app, window)) {
        return;
    }
    set_dock_visible(app, services, false);
}

} // namespace

void on_window_event(const Services& services, const ui::Window& window, ui::WindowEvent& event) {
    auto app = window.app();
    if (!app) {
        return;
    }
    chat_window_event(*app, services, window, event);
    wizard_window_event(services, window, event);
}

ui::WindowEventHandler window_event_handler(std::shared_ptr<const Services> services) {
    // The handler shares ownership of the services, so they live as long as it does.
    return [services = std::move(services)](const ui::Window& window, ui::WindowEvent& event) {
        on_window_event(*services, window, event);
    };
}

void chat_window_event(ui::App& app, const Services& services, const ui::Window& window,
                       ui::WindowEvent& event) {
    if (!is_chat_label(window.label())) {
        return;
    }
    switch (event.kind()) {
    case ui::WindowEvent::Kind::close_requested:
        chat_close_requested(services, window, event);
        break;
    case ui::WindowEvent::Kind::destroyed:
        chat_destroyed(app, services, window);
        break;
    default:
        break;
    }
}

void wizard_window_event(const Services& services, const ui::Window& window,
                         ui::WindowEvent& event) {
    if (window.label() != wizard_label || event.kind() != ui::WindowEvent::Kind::destroyed) {
        return;
    }
    if (auto wizard = services.wizard) {
        (void)wizard::cancel_running_step(*wizard);
    }
    // The wizard's session sits in the same map as the chats', under the wizard's label, so the
    // same removal serves both.
    if (auto chats = services.chats) {
        forget_session(services, *chats, wizard_label);
    }
}

} // namespace kiv::shell
