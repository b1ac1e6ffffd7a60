/*
 * Builds the application menu and carries out what is chosen in it or in the tray menu. The
 * builder gives its own items string ids, and `on_menu_event` matches those ids, so an id changed
 * in one place must change in the other. Branches that finish their work on the spot end by
 * sending a fresh snapshot; those that hand it to a thread or a dialog return early. Quitting goes
 * through a question when the hub switch is on, and `on_quit_answer` then decides.
 */
#include "shell/app_menu.h"

#include <memory>
#include <optional>
#include <vector>

#include "core/app_log.h"
#include "core/core.h"
#include "core/sleep.h"
#include "hub/guard_lock.h"
#include "platform/login_items.h"
#include "platform/posix/threads.h"
#include "shell/hub_switch_menu.h"
#include "shell/launch_at_login.h"
#include "shell/opener.h"
#include "shell/quit.h"
#include "shell/snapshot_event.h"
#include "shell/window_openers.h"
#include "update/updates.h"

namespace kiv::shell {

using ui::MenuItemSpec;
using ui::PredefinedItem;

const char* const quit_question_text =
    "Quitting kiv also stops the hub it runs on this computer: Telegram, routines and the guard "
    "stop until kiv opens again, and the computer sleeps as usual.\n\n"
    "To keep kiv running in the system tray, close the chat windows instead.";

std::string login_error_text(const std::string& error) {
    return "The autostart entry could not be changed: " + error +
           "\n\nLaunch at login works for an installed kiv, not for a development run of the app.";
}

namespace {

// Builds items one after the other and keeps the first error.
class Items {
public:
    explicit Items(ui::App& app) : app_(app) {}

    // Does nothing once an error is kept, so the builder can list items without checking each one;
    // the error surfaces in `menu()` or passes to the parent in `submenu_into`.
    void add(MenuItemSpec spec) {
        if (!error_) {
            auto item = app_.create_item(std::move(spec));
            if (item) {
                items_.push_back(*item);
            } else {
                error_ = item.error();
            }
        }
    }
    void plain(std::string id, std::string text, std::string accelerator = {}) {
        add(MenuItemSpec::plain(std::move(id), std::move(text), true, std::move(accelerator)));
    }
    void standard(PredefinedItem item) { add(MenuItemSpec::standard(item)); }
    void separator() { add(MenuItemSpec::separator()); }

    // The submenu of the items so far; `into` receives it.
    void submenu_into(Items& into, std::string text) {
        // The error moves to the parent list, whose `menu()` then fails too. One bad item
        // therefore yields no menu at all rather than a bar with a submenu missing.
        if (error_) {
            into.error_ = error_;
            return;
        }
        auto menu = app_.create_menu(items_);
        if (!menu) {
            into.error_ = menu.error();
            return;
        }
        auto item = app_.create_submenu(std::move(text), *menu);
        if (!item) {
            into.error_ = item.error();
            return;
        }
        // Call this after the last item is added: the submenu is made from the items present now,
        // and its place in the parent follows the order of these calls.
        into.items_.push_back(*item);
    }

    base::Result<ui::Menu> menu() {
        if (error_) {
            return base::fail(*error_);
        }
        return app_.create_menu(items_);
    }

private:
    ui::App& app_;
    std::vector<ui::MenuItem> items_;
    std::optional<std::string> error_;
};

bool hub_switch_on(core::Core& core) {
    // The guard is a temporary, so the lock is held just for this read. The switch may change
    // right after, and callers act on a momentary value.
    return core.supervisor.lock()->switch_on;
}

void toggle_launch_at_login(ui::App& app, const Services& services, core::Core& core) {
    const core::LoginStatus status = core.login.lock()->status;
    // A login item waiting for approval counts as on, so choosing the menu entry then turns it
    // off. Any other status, such as a disabled entry, leads to enabling.
    const bool enable =
        status != core::LoginStatus::enabled && status != core::LoginStatus::requires_approval;
    std::shared_ptr<platform::LoginItems> items = services.login_items;
    // Starts as a failure so that missing login items reach the same error dialog as a failed
    // change.
    base::Status changed = base::fail("the login items are not available");
    if (items) {
        auto result = set_launch_at_login(core, *items, enable);
        if (!result) {
            changed = base::fail(result.error());
        } else {
            changed = {};
        }
    }
    if (!changed) {
        show_error_dialog(app, services, login_error_title, login_error_text(changed.error()));
    }
}

void start_guard_lock_thread(ui::App& app, const Services& services,
                             const std::shared_ptr<core::Core>& core) {
    // The thread owns a strong handle to the app and its own copies of the services and the Core
    // pointer, so all of them last until the lock request ends, even after the menu handler has
    // returned.
    std::shared_ptr<ui::App> handle = app.shared_from_this();
    base::Status started =
        platform::posix::spawn_named_thread("kiv-app-guard-lock", [handle, services, core] {
            hub::lock_now_from_menu(
                *core, [&] { emit_snapshot(*handle, services); },
                [&](const std::string& title, const std::string& text) {
                    show_error_dialog(*handle, services, title, text);
                });
        });
    // The failure is logged without a dialog, and the lock request is not made.
    if (!started) {
        core->log("guard lock thread could not start: " + started.error());
    }
}

void ask_before_quitting(ui::App& app, const Services& services) {
    ui::MessageDialog dialog;
    dialog.kind = ui::MessageKind::warning;
    dialog.title = quit_question_title;
    dialog.text = quit_question_text;
    dialog.buttons = {quit_question_confirm, quit_question_cancel};
    // The answer comes on a worker thread; the handle stays weak so a
    // question left open does not keep the app.
    std::weak_ptr<ui::App> weak = app.weak_from_this();
    base::Status shown =
        app.show_message(std::move(dialog), [weak, services](ui::DialogAnswer answer) {
            if (std::shared_ptr<ui::App> alive = weak.lock()) {
                // Runs only if the app still exists. `services` was copied into the callback
                // because the caller's reference may be gone when the answer comes.
                on_quit_answer(*alive, services, answer);
            }
        });
    // If the question can't be shown, the app keeps running; nothing quits without an answer.
    if (!shown) {
        core::log_app(services.core.get(),
                      "the quit question could not be shown: " + shown.error());
    }
}

} // namespace

base::Result<ui::Menu> build_app_menu(ui::App& app) {
    // Collects the finished submenus. Each list below is filled first and then added here, so the
    // bar shows them in the order of the `submenu_into` calls.
    Items bar(app);

    Items kiv(app);
    kiv.standard(PredefinedItem::about);
    kiv.plain("updates", "Check for Updates\u2026");
    kiv.separator();
    kiv.plain("settings", "Settings\u2026", "CmdOrCtrl+,");
    kiv.plain("wizard", "Set up kiv\u2026");
    kiv.separator();
    kiv.standard(PredefinedItem::services);
    kiv.separator();
    kiv.standard(PredefinedItem::hide);
    kiv.standard(PredefinedItem::hide_others);
    kiv.standard(PredefinedItem::show_all);
    kiv.separator();
    // An ordinary item with an id, so the choice reaches `on_menu_event` and can be questioned.
    // The id "quit" skips that question.
    kiv.plain("quit.ask", "Quit kiv", "CmdOrCtrl+Q");
    kiv.submenu_into(bar, "kiv");

    Items file(app);
    file.plain("chat.new", "New Chat Window", "CmdOrCtrl+N");
    file.separator();
    file.standard(PredefinedItem::close_window);
    file.submenu_into(bar, "File");

    Items edit(app);
    edit.standard(PredefinedItem::undo);
    edit.standard(PredefinedItem::redo);
    edit.separator();
    edit.standard(PredefinedItem::cut);
    edit.standard(PredefinedItem::copy);
    edit.standard(PredefinedItem::paste);
    edit.submenu_into(bar, "Edit");

    Items window(app);
    window.standard(PredefinedItem::minimize);
    window.standard(PredefinedItem::zoom);
    window.separator();
    window.standard(PredefinedItem::fullscreen);
    window.separator();
    window.standard(PredefinedItem::bring_all_to_front);
    window.submenu_into(bar, "Window");

    return bar.menu();
}

void on_menu_event(ui::App& app, const Services& services, const ui::MenuEvent& event) {
    const std::string& id = event.id;
    // A copy of the shared pointer keeps the Core alive for the whole handler.
    std::shared_ptr<core::Core> core = services.core;

    // Items that need no Core.
    if (id == "wizard") {
        open_wizard_window(app, services);
        return;
    }
    if (id == "chat.new") {
        open_chat_window(app, services);
        return;
    }
    if (id == "updates") {
        update::check_for_update(app, services.updates, true);
        return;
    }
    if (id == "quit") {
        quit_app(app, services, false);
        return;
    }
    // Without a Core the ids below do nothing, while those above, "quit" among them, still work.
    if (!core) {
        return;
    }

    // A branch that reaches the end of this chain sends a snapshot: "sleep.ac" changes the mode
    // and then the snapshot shows it. A new branch should return early if its result comes later,
    // as "hub.run" and "guard.lock" do.
    if (id == "log") {
        core::open_app_log(app, core.get());
    } else if (id == "login") {
        toggle_launch_at_login(app, services, *core);
    } else if (id == "hub.run") {
        (void)start_hub_switch_thread(app.shared_from_this(), services, !hub_switch_on(*core));
        return;
    } else if (id == "hub.log") {
        open_hub_log(app, services);
    } else if (id == "sleep.normal") {
        (void)core::change_sleep_mode(*core, core::SleepMode::normal);
    } else if (id == "sleep.ac") {
        (void)core::change_sleep_mode(*core, core::SleepMode::keep_awake_on_ac);
    } else if (id == "sleep.lid") {
        (void)core::change_sleep_mode(*core, core::SleepMode::keep_awake_lid_closed);
    } else if (id == "settings") {
        open_settings_window(app, services);
    } else if (id == "quit.ask") {
        // With the hub switch on, quitting would also stop the hub, so the user is asked first;
        // with it off the app quits at once.
        if (hub_switch_on(*core)) {
            ask_before_quitting(app, services);
        } else {
            quit_app(app, services, false);
        }
        return;
    } else if (id == "guard.lock") {
        start_guard_lock_thread(app, services, core);
        return;
    } else if (id == "guard.camera") {
        open_camera_privacy_settings(app, services);
    } else {
        return; // not one of ours
    }
    emit_snapshot(app, services);
}

ui::MenuEventHandler menu_event_handler(std::shared_ptr<const Services> services) {
    // The closure owns the shared pointer, so the services live at least as long as the handler
    // itself.
    return [services = std::move(services)](ui::App& app, const ui::MenuEvent& event) {
        on_menu_event(app, *services, event);
    };
}

void on_quit_answer(ui::App& app, const Services& services, const ui::DialogAnswer& answer) {
    // Covers an answer that confirms without naming the custom button. Confirmed with no button,
    // "OK" or "Yes" counts as yes; confirmed with "Cancel" does not.
    const bool plain_yes =
        answer.confirmed && (!answer.button || *answer.button == "OK" || *answer.button == "Yes");
    // The confirming label quits by itself, whatever `confirmed` says. Wrapping it in an optional
    // string compares the text, and an answer without a button never matches.
    if (plain_yes || answer.button == std::optional<std::string>(quit_question_confirm)) {
        quit_app(app, services, false);
    }
}

void show_error_dialog(ui::App& app, const Services& services, std::string title,
                       std::string text) {
    // The parameters are taken by value and moved on, so callers may pass temporaries such as the
    // result of `login_error_text`.
    show_dialog(app, services, ui::MessageKind::error, std::move(title), std::move(text));
}

} // namespace kiv::shell
