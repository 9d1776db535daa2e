/*
 * Shows text in a modal box with one OK button; while the application object exists, the box takes
 * the program's name as title and stays above the main window once one exists.
 */
#include <gtk/gtk.h>

#include "tervane/gui/Application.h"

namespace tervane::gui {

void ShowMessageBox(const std::string& text) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE, "%s",
                                               ValidUtf8(text).c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_OK);
    if (Application) {
        if (TForm* main = Application->MainForm())
            gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(main->Widget()));
        gtk_window_set_title(GTK_WINDOW(dialog), Application->Title().c_str());
    }
    // Blocks in a nested main loop until the box is closed.
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

}  // namespace tervane::gui
