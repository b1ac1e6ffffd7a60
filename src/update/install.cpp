#include "update/install.h"

#include <utility>

#include "core/app_log.h"
#include "update/updates.h"

namespace kiv::update {

namespace {

void clear_checking(ui::App& app) {
    if (std::shared_ptr<Updates> updates = app.try_get<Updates>()) {
        *updates->checking.lock() = false;
    }
}

} // namespace

std::string install_prompt_text(const update::updater::Release& release) {
    return "kiv " + release.version + " is available; this is kiv " + release.current_version +
           ".\n\nInstall it now? kiv quits and opens again: the hub it runs restarts, and open "
           "chat windows close.";
}

void show_install_prompt(ui::App& app, FoundRelease found) {
    ui::MessageDialog dialog;
    dialog.kind = ui::MessageKind::info;
    dialog.title = update_dialog_title;
    dialog.text = install_prompt_text(found.release);
    dialog.buttons = {install_button, later_button};
    std::shared_ptr<ui::App> self = app.shared_from_this();
    // A prompt that cannot be shown is dropped with its release.
    (void)app.show_message(std::move(dialog),
                           [self, found = std::move(found)](ui::DialogAnswer answer) mutable {
                               on_install_answer(answer.confirmed, self, std::move(found));
                           });
}

void on_install_answer(bool accepted, const std::shared_ptr<ui::App>& app, FoundRelease found) {
    if (!accepted) {
        return;
    }
    std::shared_ptr<Updates> updates = app->try_get<Updates>();
    if (!updates) {
        return;
    }
    {
        auto checking = updates->checking.lock();
        if (*checking) {
            // A check or another installation runs: the answer is dropped.
            return;
        }
        *checking = true;
    }
    base::Status started =
        app->runtime().spawn([app, found = std::move(found)] { install_update(app, found); });
    if (!started) {
        clear_checking(*app);
        core::log_app(*app, "updates: the installation failed: " + started.error());
        show_update_message(*app, ui::MessageKind::error,
                            "The update could not be installed: " + started.error());
    }
}

void install_update(const std::shared_ptr<ui::App>& app, const FoundRelease& found) {
    core::log_app(*app, "updates: installing kiv " + found.release.version);
    base::Status installed = base::fail("the updater is missing");
    if (found.updater) {
        remove_install_leftovers(*app, *found.updater);
        installed = found.updater->download_and_install(found.release);
    }
    clear_checking(*app);
    if (!installed) {
        core::log_app(*app, "updates: the installation failed: " + installed.error());
        show_update_message(*app, ui::MessageKind::error,
                            "The update could not be installed: " + installed.error());
        return;
    }
    core::log_app(*app, "updates: installed; restarting");
    if (std::shared_ptr<Updates> updates = app->try_get<Updates>(); updates && updates->restart) {
        updates->restart(*app);
    }
}

} // namespace kiv::update
