/*
 * Puts up message boxes and a folder picker without waiting for them, and reports each answer to
 * the host later. Showing a dialog makes an Open record on the heap, files it in open_ under the
 * dialog's id and hands it to the "response" signal, whose handler calls answered() with that id.
 * answered() takes the record out, turns the response number into a result, destroys the widgets
 * and only then calls the host. Both kinds of dialog share one set of ids, so an id can be open
 * only once. Dialogs still open when the store is destroyed go without a call to the host.
 */
#include "platform/gtk/dialogs.h"

#include <string>
#include <vector>

namespace kiv::platform::gtk {

// Owned by open_ through a raw pointer that is also the signal handlers' data, so a handler must
// be disconnected before its record is deleted. A message dialog sets widget and a folder picker
// sets chooser; the other pointer stays null, and folder tells which case it is.
struct DialogStore::Open {
    DialogStore* store = nullptr;
    ui::DialogId id = 0;
    bool folder = false;
    // A message dialog's widget, or the folder picker.
    GtkWidget* widget = nullptr;
    GtkFileChooserNative* chooser = nullptr;
    std::vector<std::string> buttons;
};

namespace {

GtkMessageType message_type(ui::MessageKind kind) {
    switch (kind) {
    case ui::MessageKind::warning:
        return GTK_MESSAGE_WARNING;
    case ui::MessageKind::error:
        return GTK_MESSAGE_ERROR;
    case ui::MessageKind::info:
        break;
    }
    return GTK_MESSAGE_INFO;
}

// The single button of a dialog that names none.
constexpr const char* default_button = "OK";

} // namespace

DialogStore::DialogStore(Shared& shared) : shared_(shared) {}

DialogStore::~DialogStore() {
    for (auto& [id, open] : open_) {
        if (open->widget != nullptr) {
            // Disconnecting first keeps the destruction from reaching answered(), which would
            // erase from the map this loop is walking.
            g_signal_handlers_disconnect_by_data(open->widget, open);
            gtk_widget_destroy(open->widget);
        }
        if (open->chooser != nullptr) {
            g_signal_handlers_disconnect_by_data(open->chooser, open);
            gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(open->chooser));
            g_object_unref(open->chooser);
        }
        delete open;
    }
}

base::Status DialogStore::show_message(ui::DialogId id, const ui::MessageDialog& spec,
                                       GtkWindow* parent) {
    if (open_.count(id)) {
        return base::fail("the dialog is open already");
    }
    auto* open = new Open{this, id, false, nullptr, nullptr, spec.buttons};
    if (open->buttons.empty()) {
        open->buttons.push_back(default_button);
    }
    GtkWidget* dialog =
        // Not destroyed with its parent: a question closed unanswered would
        // leave its asker waiting.
        gtk_message_dialog_new(parent, GtkDialogFlags(0), message_type(spec.kind), GTK_BUTTONS_NONE,
                               "%s", spec.title.empty() ? spec.text.c_str() : spec.title.c_str());
    // The text goes in the secondary place only when a title fills the primary one; if either is
    // empty, the other stands alone. Both pass through "%s", so a percent sign in them is shown as
    // written.
    if (!spec.title.empty() && !spec.text.empty()) {
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                                 spec.text.c_str());
    }
    gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
    // GTK lays buttons out left to right with the confirming one last:
    // the buttons go in from the last to the first, the response being
    // each button's index.
    for (std::size_t i = open->buttons.size(); i-- > 0;) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), open->buttons[i].c_str(), static_cast<gint>(i));
    }
    // Enter gives response 0, the first button of the spec, which is also the one answered()
    // reports as confirming.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    // A dialog without a parent has no window to block or to sit over, so it is centred and kept
    // above the others instead.
    if (parent != nullptr) {
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    } else {
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    }
    open->widget = dialog;
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer data) {
                         auto* o = static_cast<Open*>(data);
                         o->store->answered(o->id, response);
                     }),
                     open);
    open_[id] = open;
    gtk_widget_show(dialog);
    gtk_window_present_with_time(GTK_WINDOW(dialog), user_time(dialog));
    return {};
}

base::Status DialogStore::show_folder(ui::DialogId id, const ui::FolderDialog& spec,
                                      GtkWindow* parent) {
    if (open_.count(id)) {
        return base::fail("the dialog is open already");
    }
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        spec.title.empty() ? "Choose a Folder" : spec.title.c_str(), parent,
        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Choose", "_Cancel");
    GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_local_only(files, TRUE);
    gtk_file_chooser_set_create_folders(files, TRUE);
    if (spec.starting_folder) {
        gtk_file_chooser_set_current_folder(files, spec.starting_folder->c_str());
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), parent != nullptr);
    auto* open = new Open{this, id, true, nullptr, chooser, {}};
    g_signal_connect(chooser, "response",
                     G_CALLBACK(+[](GtkNativeDialog*, gint response, gpointer data) {
                         auto* o = static_cast<Open*>(data);
                         o->store->answered(o->id, response);
                     }),
                     open);
    open_[id] = open;
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    return {};
}

// Tries the message dialogs in order of id and stops at the first match. It has to return right
// after the response: the handler runs inside that call, so answered() has already erased the map
// entry the loop stands on and deleted its record.
base::Status DialogStore::click(const std::string& button) {
    for (auto& [id, open] : open_) {
        if (open->folder) {
            continue;
        }
        if (button.empty()) {
            gtk_dialog_response(GTK_DIALOG(open->widget), GTK_RESPONSE_DELETE_EVENT);
            return {};
        }
        for (std::size_t i = 0; i < open->buttons.size(); ++i) {
            if (open->buttons[i] == button) {
                GtkWidget* widget = gtk_dialog_get_widget_for_response(GTK_DIALOG(open->widget),
                                                                       static_cast<gint>(i));
                gtk_button_clicked(GTK_BUTTON(widget));
                return {};
            }
        }
    }
    return base::fail("no open dialog has the button \"" + button + "\"");
}

void DialogStore::answered(ui::DialogId id, gint response) {
    auto it = open_.find(id);
    if (it == open_.end()) {
        return;
    }
    Open* open = it->second;
    // Once the entry is gone, a second response for the same id ends at the check above, and the
    // host can open a dialog under this id again from within its callback.
    open_.erase(it);
    if (!open->folder) {
        ui::DialogAnswer answer;
        // With the buttons "Delete" and "Keep", response 0 gives "Delete" and confirmed, and
        // response 1 gives "Keep", not confirmed. Closing the window sends
        // GTK_RESPONSE_DELETE_EVENT, which is negative, so no button is filled in.
        if (response >= 0 && static_cast<std::size_t>(response) < open->buttons.size()) {
            answer.button = open->buttons[static_cast<std::size_t>(response)];
            answer.confirmed = response == 0;
        }
        g_signal_handlers_disconnect_by_data(open->widget, open);
        gtk_widget_destroy(open->widget);
        delete open;
        shared_.host->dialog_answered(id, std::move(answer));
        return;
    }
    // An empty optional means that nothing was chosen, and it stays so for every response other
    // than GTK_RESPONSE_ACCEPT.
    ui::FolderChoice choice = std::optional<std::filesystem::path>();
    if (response == GTK_RESPONSE_ACCEPT) {
        GtkFileChooser* files = GTK_FILE_CHOOSER(open->chooser);
        // The file name is null for a folder without a local path; the choice then becomes an
        // error that names the folder's URI. Both strings belong to the caller, and g_free accepts
        // null.
        if (char* path = gtk_file_chooser_get_filename(files)) {
            choice = std::optional<std::filesystem::path>(std::filesystem::path(path));
            g_free(path);
        } else {
            char* uri = gtk_file_chooser_get_uri(files);
            choice = base::fail(std::string("the chosen folder is not on this computer: ") +
                                (uri != nullptr ? uri : "(no address)"));
            g_free(uri);
        }
    }
    g_signal_handlers_disconnect_by_data(open->chooser, open);
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(open->chooser));
    // gtk_file_chooser_native_new gave the store its own reference, which
    // gtk_native_dialog_destroy does not release.
    g_object_unref(open->chooser);
    delete open;
    shared_.host->folder_chosen(id, std::move(choice));
}

} // namespace kiv::platform::gtk
