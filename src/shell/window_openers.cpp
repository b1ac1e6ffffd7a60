/*
 * Builds the settings, chat and wizard windows and opens them on request. The settings and wizard
 * openers look their fixed label up first and bring an open window forward, while the chat opener
 * makes another window on each call, with a numbered label. The options functions only fill in a
 * description; the openers pass it to the app, log a failure and focus the new window. The label
 * is what ties a window to its later events, since the event handlers choose by it.
 */
#include "shell/window_openers.h"

#include "chat/chats.h"
#include "core/app_log.h"
#include "platform/app.h"
#include "shell/dock.h"
#include "shell/panel.h"

namespace kiv::shell {

namespace ui = platform::ui;

namespace {

// The chat view's own background, so the window never flashes white.
constexpr ui::Rgba chat_background{5, 7, 26, 255};

// Captures the app weakly, so a window's guard does not keep the app alive. Once the app is gone,
// lock() gives null and every navigation is refused.
std::function<bool(const std::string&)> app_content_guard(const std::weak_ptr<ui::App>& app) {
    return [app](const std::string& url) {
        auto strong = app.lock();
        return strong && app_content_only(*strong, url);
    };
}

// Un-minimises, shows and focuses an open window; each step may fail on
// its own without stopping the others.
void bring_forward(const ui::Window& window) {
    (void)window.unminimize();
    (void)window.show();
    (void)window.set_focus();
}

// Where a new chat window goes: 28 points right of and below the focused
// chat window, or none (the window system centres it) when no chat window
// has the focus or its place cannot be read.
std::optional<ui::LogicalPosition> cascade_position(ui::App& app) {
    for (const ui::Window& window : app.windows()) {
        if (!is_chat_label(window.label())) {
            continue;
        }
        auto focused = window.is_focused();
        // The first test is for a failed query, the second for the answer itself; either way the
        // search goes on with the next window.
        if (!focused || !*focused) {
            continue;
        }
        auto scale = window.scale_factor();
        auto position = window.outer_position();
        // Written as !(scale > 0) so that a NaN is refused along with zero and negative values
        // before the division. The search ends here, because the focused window has been found.
        if (!scale || !position || !(*scale > 0)) {
            return std::nullopt;
        }
        // The outer position is divided by the scale to get logical points before the offset is
        // added. With a scale of 2 and a window at 400, 200, the new one goes to 228, 128.
        return ui::LogicalPosition{position->x / *scale + chat_cascade_offset,
                                   position->y / *scale + chat_cascade_offset};
    }
    return std::nullopt;
}

} // namespace

// Looks at the prefix alone, not at what follows: "chat-7" matches, and so would "chat-" by
// itself. Any new fixed label must therefore not begin with this prefix.
bool is_chat_label(const std::string& label) {
    return label.starts_with(chat_label_prefix);
}

ui::MediaDecision deny_media_capture(ui::MediaKind) {
    return ui::MediaDecision::deny;
}

bool refuse_new_window(const std::string&) {
    return false;
}

bool app_content_only(const ui::App& app, const std::string& url) {
    return app.is_app_content(url);
}

void settings_window_event(const core::Core* core, const ui::Window&, ui::WindowEvent& event) {
    // Reacts to the request, not to the destruction, so a settings window destroyed without a
    // close request leaves no log line.
    if (event.kind() != ui::WindowEvent::Kind::close_requested) {
        return;
    }
    core::log_app(core, "settings window closed");
}

ui::WindowOptions settings_window_options() {
    ui::WindowOptions options;
    options.label = settings_label;
    options.page = "index.html";
    options.title = "kiv Settings";
    options.inner_size = {560, 660};
    options.min_inner_size = ui::LogicalSize{460, 420};
    options.resizable = true;
    options.visible = true;
    options.focused = true;
    options.center = true;
    options.native_file_drop = true;
    options.on_media_capture = deny_media_capture;
    return options;
}

ui::WindowOptions chat_window_options(const std::weak_ptr<ui::App>& app, std::string label,
                                      std::optional<ui::LogicalPosition> position) {
    ui::WindowOptions options;
    options.label = std::move(label);
    // The settings, chat and wizard windows load the same index.html; only the fragment after it
    // differs.
    options.page = "index.html#chat";
    options.title = "kiv";
    options.inner_size = {1000, 680};
    options.min_inner_size = ui::LogicalSize{480, 320};
    options.resizable = true;
    options.visible = true;
    options.focused = true;
    options.center = false;
    options.position = position;
    options.background_color = chat_background;
    options.native_file_drop = false;
    options.on_navigation = app_content_guard(app);
    options.on_new_window = refuse_new_window;
    options.on_media_capture = deny_media_capture;
    return options;
}

ui::WindowOptions wizard_window_options(const std::weak_ptr<ui::App>& app) {
    ui::WindowOptions options;
    options.label = wizard_label;
    options.page = "index.html#wizard";
    options.title = "Set up kiv";
    options.inner_size = {880, 640};
    options.min_inner_size = ui::LogicalSize{700, 520};
    options.resizable = true;
    options.visible = true;
    options.focused = true;
    options.center = true;
    options.native_file_drop = false;
    options.on_navigation = app_content_guard(app);
    options.on_new_window = refuse_new_window;
    options.on_media_capture = deny_media_capture;
    return options;
}

void open_settings_window(ui::App& app, const Services& services) {
    // Done before the lookup, so the panel goes away whether a window is opened or brought
    // forward.
    hide_panel(app);
    if (auto open = app.get_window(settings_label)) {
        bring_forward(*open);
        return;
    }
    // The event handler captures a copy of the core pointer rather than `services`, which is a
    // reference that may end before the window does.
    auto window =
        app.create_window(settings_window_options(),
                          [core = services.core](const ui::Window& window, ui::WindowEvent& event) {
                              settings_window_event(core.get(), window, event);
                          });
    if (!window) {
        core::log_app(services.core.get(), "the settings window could not open: " + window.error());
        return;
    }
    (void)window->set_focus();
}

void open_chat_window(ui::App& app, const Services& services) {
    auto chats = services.chats;
    if (!chats) {
        core::log_app(services.core.get(),
                      "a chat window could not open: the chat windows' state is missing");
        return;
    }
    // Once a quit has begun no new chat window, and so no new session, may appear. The test stands
    // before the panel is hidden and a number is taken, so a refused call changes nothing.
    if (chats->quitting.load()) {
        return;
    }
    hide_panel(app);
    // Taken before the window is built, so a failed attempt uses its number
    // up too and no label comes twice in one run.
    const std::uint32_t number = chats->next_window.fetch_add(1);
    // When the counter stood at 3 the label is "chat-3" and the next call gets 4; fetch_add keeps
    // two threads from drawing the same number.
    std::string label = chat_label_prefix + std::to_string(number);
    // cascade_position runs as an argument, before the window exists, so it finds the chat window
    // that had the focus until now and not the new one.
    auto window =
        app.create_window(chat_window_options(app.weak_from_this(), label, cascade_position(app)));
    if (!window) {
        core::log_app(services.core.get(), "a chat window could not open: " + window.error());
        return;
    }
    // Only after the window exists, so a failed attempt leaves the Dock as it was. chat_destroyed
    // takes the icon away again with the last chat window.
    set_dock_visible(app, services, true);
    (void)window->set_focus();
}

void open_wizard_window(ui::App& app, const Services& services) {
    hide_panel(app);
    if (auto open = app.get_window(wizard_label)) {
        bring_forward(*open);
        return;
    }
    // No handler of its own is passed, unlike for the settings window: wizard_window_event picks
    // this window's events out by its label.
    auto window = app.create_window(wizard_window_options(app.weak_from_this()));
    if (!window) {
        core::log_app(services.core.get(), "the setup wizard could not open: " + window.error());
        return;
    }
    (void)window->set_focus();
    core::log_app(services.core.get(), "setup wizard opened");
}

} // namespace kiv::shell
