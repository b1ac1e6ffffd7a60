/*
 * Carries a found release from the prompt to the restart: the answer's callback starts a task on
 * the app's runtime, and that task installs and then calls `restart`. The `checking` flag in
 * Updates is shared with the update check and lets one of them run at a time. on_install_answer
 * sets it, and whoever ends the attempt must clear it, or later answers would be dropped.
 */
#include "update/install.h"

#include <utility>

#include "update/updates.h"

namespace kiv::update {

namespace {

void clear_checking(Updates& updates) {
    *updates.checking.lock() = false;
}

} // namespace

std::string install_prompt_text(const update::updater::Release& release) {
    return "kiv " + release.version + " is available; this is kiv " + release.current_version +
           ".\n\nInstall it now? kiv quits and opens again: the hub it runs restarts, and open "
           "chat windows close.";
}

void show_install_prompt(ui::App& app, std::shared_ptr<Updates> updates, FoundRelease found) {
    ui::MessageDialog dialog;
    dialog.kind = ui::MessageKind::info;
    dialog.title = update_dialog_title;
    dialog.text = install_prompt_text(found.release);
    dialog.buttons = {install_button, later_button};
    // The callback holds the app by this pointer until the answer comes; shared_from_this requires
    // that the app is already owned by a shared_ptr.
    std::shared_ptr<ui::App> self = app.shared_from_this();
    // A prompt that cannot be shown is dropped with its release.
    (void)app.show_message(std::move(dialog),
                           [self, updates = std::move(updates),
                            found = std::move(found)](ui::DialogAnswer answer) mutable {
                               on_install_answer(answer.confirmed, self, updates, std::move(found));
                           });
}

void on_install_answer(bool accepted, const std::shared_ptr<ui::App>& app,
                       const std::shared_ptr<Updates>& updates, FoundRelease found) {
    if (!accepted) {
        return;
    }
    if (!updates) {
        return;
    }
    {
        // The test and the set happen under one lock, so two answers cannot both go on. The block
        // releases it before the spawn, as clear_checking takes the same lock.
        auto checking = updates->checking.lock();
        if (*checking) {
            // A check or another installation runs: the answer is dropped.
            return;
        }
        *checking = true;
    }
    base::Status started = app->runtime().spawn(
        [app, updates, found = std::move(found)] { install_update(app, *updates, found); });
    // The task never ran, so install_update cannot clear the flag and it is done here.
    if (!started) {
        clear_checking(*updates);
        updates->log("updates: the installation failed: " + started.error());
        show_update_message(*app, ui::MessageKind::error,
                            "The update could not be installed: " + started.error());
    }
}

void install_update(const std::shared_ptr<ui::App>& app, Updates& updates,
                    const FoundRelease& found) {
    updates.log("updates: installing kiv " + found.release.version);
    // Starts out as a failure, so a release without an updater takes the same error path as a
    // failed installation.
    base::Status installed = base::fail("the updater is missing");
    if (found.updater) {
        remove_install_leftovers(updates, *found.updater);
        installed = found.updater->download_and_install(found.release);
    }
    // Cleared before the result is looked at, so success and failure both free the flag.
    clear_checking(updates);
    if (!installed) {
        updates.log("updates: the installation failed: " + installed.error());
        show_update_message(*app, ui::MessageKind::error,
                            "The update could not be installed: " + installed.error());
        return;
    }
    updates.log("updates: installed; restarting");
    // `restart` may be unset; the app then simply runs on after the installation.
    if (updates.restart) {
        updates.restart(*app);
    }
}

} // namespace kiv::update
