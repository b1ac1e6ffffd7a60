#pragma once

#include <map>

#include "base/result.h"
#include "platform/dialog.h"
#include "platform/gtk/shared.h"

namespace kiv::platform::gtk {

// Message dialogs and the folder picker. Neither blocks the event loop:
// each answer reaches the host when the user gives it.
class DialogStore {
public:
    explicit DialogStore(Shared& shared);
    ~DialogStore();
    DialogStore(const DialogStore&) = delete;
    DialogStore& operator=(const DialogStore&) = delete;

    base::Status show_message(ui::DialogId dialog, const ui::MessageDialog& spec,
                              GtkWindow* parent);
    base::Status show_folder(ui::DialogId dialog, const ui::FolderDialog& spec, GtkWindow* parent);

    // For tests: answers the open message dialog that has this button, as
    // a click on it does; an empty label closes the dialog unanswered.
    base::Status click(const std::string& button);

private:
    struct Open;
    void answered(ui::DialogId dialog, gint response);

    Shared& shared_;
    std::map<ui::DialogId, Open*> open_;
};

} // namespace kiv::platform::gtk
