#pragma once

// The installation of a found release: the prompt that offers it, the
// answer, and the installation task that ends in the restart.

#include <memory>
#include <string>

#include "platform/app.h"
#include "update/updater.h"

namespace kiv::update {

struct Updates;

namespace ui = platform::ui;

inline constexpr const char* install_button = "Install and Restart";
inline constexpr const char* later_button = "Later";

// A release a check found, with the updater that found it; the prompt
// holds it until the answer, then the installation.
struct FoundRelease {
    std::shared_ptr<const update::updater::Updater> updater;
    update::updater::Release release;
};

// The prompt's text: "kiv <new> is available; this is kiv <current>." and
// the question, one empty line between them.
std::string install_prompt_text(const update::updater::Release& release);

// Shows the install prompt and returns at once; the answer reaches
// on_install_answer on a worker thread.
void show_install_prompt(ui::App& app, std::shared_ptr<Updates> updates, FoundRelease found);

// Not accepted: nothing. Accepted: unless a check or an installation runs,
// starts install_update on the task runtime.
void on_install_answer(bool accepted, const std::shared_ptr<ui::App>& app,
                       const std::shared_ptr<Updates>& updates, FoundRelease found);

// Downloads, verifies and installs the release, then quits to restart; on
// a failure it logs and shows why and the app runs on.
void install_update(const std::shared_ptr<ui::App>& app, Updates& updates,
                    const FoundRelease& found);

} // namespace kiv::update
