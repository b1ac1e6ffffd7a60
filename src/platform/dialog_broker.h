#pragma once

#include <map>
#include <mutex>

#include "base/result.h"
#include "platform/app_parts.h"
#include "platform/dialog.h"
#include "platform/ipc.h"
#include "platform/ui_types.h"
#include "platform/unique_function.h"

namespace kiv::platform {
class TaskRuntime;
}

namespace kiv::platform::ui {

class App;
class Backend;

// The dialogs the app shows: the one place that holds what waits for their
// answers, and hands each answer over once, on a worker thread.
class DialogBroker {
public:
    DialogBroker(App& app, Backend& backend, IdSource& ids, TaskRuntime& runtime);

    // See App::show_message, App::pick_folder and App::pick_folder_and_wait.
    base::Status show_message(MessageDialog dialog, UniqueFunction<void(DialogAnswer)> on_answer);
    base::Status pick_folder(FolderDialog dialog, UniqueFunction<void(FolderChoice)> on_choice);
    FolderChoice pick_folder_and_wait(FolderDialog dialog);

    // Main thread: the framework command with which a page picks a folder.
    void open_for_page(Invocation& call);

    // Main thread, from the backend.
    void answered(DialogId dialog, DialogAnswer answer);
    void chosen(DialogId dialog, FolderChoice choice);

    // Main thread, the app ending: open message dialogs go unanswered, and
    // open folder pickers answer "the app is quitting". So do those still
    // on their way, which are no longer shown.
    void end();

private:
    std::optional<WindowId> parent_of(const std::optional<std::string>& label) const;
    // Main thread, later: keeps the callback under a new dialog number and
    // has `show` put the dialog up.
    template <class T, class Dialog, class Show>
    base::Status open(std::map<DialogId, UniqueFunction<void(T)>>& waiting, Dialog dialog,
                      UniqueFunction<void(T)> callback, Show show);
    // Takes the dialog's callback and runs it with `value` on a worker thread.
    template <class T>
    void hand_over(std::map<DialogId, UniqueFunction<void(T)>>& waiting, DialogId dialog, T value);

    App& app_;
    Backend& backend_;
    IdSource& ids_;
    TaskRuntime& runtime_;

    std::mutex mutex_;
    bool ended_ = false;
    std::map<DialogId, UniqueFunction<void(DialogAnswer)>> messages_;
    std::map<DialogId, UniqueFunction<void(FolderChoice)>> folders_;
};

} // namespace kiv::platform::ui
