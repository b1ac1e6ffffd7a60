/*
 * Opens message dialogs and folder pickers and brings the user's answer back to the callback that
 * asked. A request is posted to the main thread, where it gets a number, is entered in a waiting
 * map and is then shown. The backend's answer finds the callback by that number and runs it on the
 * task runtime. The mutex guards both maps and `ended_`; end() empties the maps, and requests that
 * come to the screen after it are not shown.
 */
#include "platform/dialog_broker.h"

#include "platform/app.h"

namespace kiv::platform::ui {

DialogBroker::DialogBroker(App& app, Backend& backend, IdSource& ids, TaskRuntime& runtime)
    : app_(app), backend_(backend), ids_(ids), runtime_(runtime) {}

// A label with no open window gives no parent, so the dialog opens free-standing instead of
// failing.
std::optional<WindowId> DialogBroker::parent_of(const std::optional<std::string>& label) const {
    if (label) {
        if (auto w = app_.get_window(*label)) {
            return w->id();
        }
    }
    return std::nullopt;
}

// Taking the callback out of the map before running it makes an answer count once: a second one
// for the same number, or one after end(), finds nothing and is ignored.
template <class T>
void DialogBroker::hand_over(std::map<DialogId, UniqueFunction<void(T)>>& waiting, DialogId dialog,
                             T value) {
    UniqueFunction<void(T)> callback;
    {
        std::lock_guard lock(mutex_);
        auto it = waiting.find(dialog);
        if (it == waiting.end()) {
            return;
        }
        callback = std::move(it->second);
        waiting.erase(it);
    }
    // Runs outside the lock and off the main thread, so a slow callback holds up neither the event
    // loop nor other dialogs, and it may open a new dialog itself.
    if (callback) {
        (void)runtime_.spawn([callback = std::move(callback), value = std::move(value)]() mutable {
            callback(std::move(value));
        });
    }
}

namespace {

// A dialog the app ends before the user answered: a message goes
// unanswered, a folder picker hears that the app is quitting.
void answer_at_end(UniqueFunction<void(DialogAnswer)>) {}

void answer_at_end(UniqueFunction<void(FolderChoice)> callback) {
    if (callback) {
        callback(base::fail("the app is quitting"));
    }
}

// The callback of a dialog on its way to the screen. When the app ends
// first (the task is dropped with the main thread's queue, or runs after
// the end), it is answered as an open dialog is at the end.
template <class T>
struct Opening {
    // Relies on a moved-from UniqueFunction being empty: once the callback has moved into the
    // waiting map or another Opening, the destructor here has nothing left to answer.
    UniqueFunction<void(T)> callback;
    explicit Opening(UniqueFunction<void(T)> cb) : callback(std::move(cb)) {}
    Opening(Opening&&) noexcept = default;
    // Assignment would overwrite a callback without answering it.
    Opening& operator=(Opening&&) = delete;
    ~Opening() { answer_at_end(std::move(callback)); }
};

} // namespace

template <class T, class Dialog, class Show>
base::Status DialogBroker::open(std::map<DialogId, UniqueFunction<void(T)>>& waiting, Dialog dialog,
                                UniqueFunction<void(T)> callback, Show show) {
    // `waiting` is captured by reference, which works because it is a member map of this broker;
    // the broker must outlive the queued task.
    return app_.post([this, &waiting, dialog = std::move(dialog),
                      opening = Opening<T>(std::move(callback)), show = std::move(show)]() mutable {
        const std::optional<WindowId> parent = parent_of(dialog.parent);
        const DialogId id = ids_.next();
        {
            std::lock_guard lock(mutex_);
            // Checked under the lock that end() takes to set it. Either the callback is in the map
            // before end() empties it, or it stays in `opening` and is answered when the task is
            // destroyed; it cannot fall between the two.
            if (ended_) {
                return;
            }
            // Entered before show() so that the number is already known when an answer or a
            // failure to open comes in.
            waiting.emplace(id, std::move(opening.callback));
        }
        show(id, dialog, parent);
    });
}

base::Status DialogBroker::show_message(MessageDialog dialog,
                                        UniqueFunction<void(DialogAnswer)> on_answer) {
    return open(messages_, std::move(dialog), std::move(on_answer),
                [this](DialogId id, const MessageDialog& shown, std::optional<WindowId> parent) {
                    // A message that cannot be shown loses its callback unrun. The caller is not
                    // told, since show_message() reports just whether the task was posted.
                    if (!backend_.show_message_dialog(id, shown, parent)) {
                        std::lock_guard lock(mutex_);
                        messages_.erase(id);
                    }
                });
}

base::Status DialogBroker::pick_folder(FolderDialog dialog,
                                       UniqueFunction<void(FolderChoice)> on_choice) {
    return open(folders_, std::move(dialog), std::move(on_choice),
                [this](DialogId id, const FolderDialog& shown, std::optional<WindowId> parent) {
                    // A failure to open travels the same way as a choice, so the callback hears of
                    // it on the task runtime.
                    if (auto done = backend_.show_folder_dialog(id, shown, parent); !done) {
                        hand_over(folders_, id,
                                  FolderChoice(base::fail("the folder picker could not open: " +
                                                          done.error())));
                    }
                });
}

FolderChoice DialogBroker::pick_folder_and_wait(FolderDialog dialog) {
    // The picker is opened by a task in the main thread's queue; waiting here on that thread would
    // keep the task from running, and the wait would not end.
    if (app_.on_main_thread()) {
        return base::fail("the folder picker cannot be awaited on the main thread");
    }
    // Shared by this waiting thread and the callback, which may finish on another thread.
    auto state =
        std::make_shared<platform::detail::JoinState<std::optional<std::filesystem::path>>>();
    // Reports "closed without an answer" when the callback is dropped unrun.
    struct Answer {
        std::shared_ptr<platform::detail::JoinState<std::optional<std::filesystem::path>>> state;
        Answer(decltype(state) st) : state(std::move(st)) {}
        Answer(Answer&&) noexcept = default;
        Answer& operator=(Answer&&) = delete;
        ~Answer() {
            if (state) {
                state->set(base::fail("the folder picker closed without an answer"));
            }
        }
        void operator()(FolderChoice choice) {
            // Moving the pointer out first leaves the member empty, so the destructor does not
            // report a second result.
            auto st = std::move(state);
            st->set(std::move(choice));
        }
    };
    // A failed post returns its error here without waiting. If the app ends after the post,
    // Opening or end() calls the callback with "the app is quitting", and wait() returns that.
    KIV_TRY(pick_folder(std::move(dialog), Answer(state)));
    return Join<std::optional<std::filesystem::path>>(state).wait();
}

void DialogBroker::answered(DialogId dialog, DialogAnswer answer) {
    hand_over(messages_, dialog, std::move(answer));
}

void DialogBroker::chosen(DialogId dialog, FolderChoice choice) {
    hand_over(folders_, dialog, std::move(choice));
}

// Swaps the maps out under the lock and answers after releasing it, so a callback that comes back
// to the broker does not block on the mutex. The callbacks run on the calling thread, not on the
// task runtime. A second call finds both maps empty.
void DialogBroker::end() {
    std::map<DialogId, UniqueFunction<void(DialogAnswer)>> unanswered;
    std::map<DialogId, UniqueFunction<void(FolderChoice)>> open;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        unanswered.swap(messages_);
        open.swap(folders_);
    }
    for (auto& [id, callback] : unanswered) {
        answer_at_end(std::move(callback));
    }
    for (auto& [id, callback] : open) {
        answer_at_end(std::move(callback));
    }
}

void DialogBroker::open_for_page(Invocation& call) {
    const nlohmann::json* payload = call.json();
    nlohmann::json options = nlohmann::json::object();
    if (payload && payload->is_object()) {
        auto nested = payload->find("options");
        // Accepts the options nested or flat: {"options": {"directory": true}} and {"directory":
        // true} mean the same.
        options = nested != payload->end() && nested->is_object() ? *nested : *payload;
    }
    // A missing key or a value that is not a boolean counts as false, so "directory": "true" is
    // rejected below.
    auto flag = [&](const char* key) {
        auto it = options.find(key);
        return it != options.end() && it->is_boolean() && it->get<bool>();
    };
    if (!flag("directory") || flag("multiple")) {
        call.responder().reject("only a single folder can be picked");
        return;
    }
    FolderDialog dialog;
    // A title or defaultPath of the wrong type is skipped, and the picker opens without it.
    if (auto title = options.find("title"); title != options.end() && title->is_string()) {
        dialog.title = title->get<std::string>();
    }
    if (auto start = options.find("defaultPath"); start != options.end() && start->is_string()) {
        dialog.starting_folder = std::filesystem::path(start->get<std::string>());
    }
    // The parent is the calling window, whatever the page's options say.
    dialog.parent = call.window_label();
    // Moved out of the call because the invocation is gone once route() returns, long before the
    // user chooses. The status of pick_folder() can be dropped: when the post fails, the destroyed
    // task still calls this callback with an error.
    auto responder = std::make_shared<Responder>(std::move(call.responder()));
    (void)pick_folder(std::move(dialog), [responder](FolderChoice choice) {
        if (!choice) {
            responder->reject(choice.error());
        } else if (!*choice) {
            // Cancelling is a normal outcome for the page: it gets null, not a rejection.
            responder->resolve(nullptr);
        } else {
            responder->resolve((*choice)->string());
        }
    });
}

} // namespace kiv::platform::ui
