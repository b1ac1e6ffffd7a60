#pragma once

// The app-wide window event handler for the windows that own a terminal
// session: a chat window's close waits until its terminal has been stopped,
// a destroyed window's session is forgotten (and stopped if it still runs),
// the Dock icon goes when the last chat window has gone, and closing the
// setup wizard cancels its running step. Never waits for a terminal: every
// stop runs on a thread of its own.

#include <memory>

#include "platform/window.h"
#include "shell/services.h"

namespace kiv::shell {

// Registered with the app; runs chat_window_event, then wizard_window_event.
void on_window_event(const Services& services, const platform::ui::Window& window,
                     platform::ui::WindowEvent& event);
// on_window_event with the app's parts, for the app builder.
platform::ui::WindowEventHandler window_event_handler(std::shared_ptr<const Services> services);

// Acts only for windows labelled "chat-…".
void chat_window_event(platform::ui::App& app, const Services& services,
                       const platform::ui::Window& window, platform::ui::WindowEvent& event);
// Acts only for the window labelled "wizard".
void wizard_window_event(const Services& services, const platform::ui::Window& window,
                         platform::ui::WindowEvent& event);

} // namespace kiv::shell
