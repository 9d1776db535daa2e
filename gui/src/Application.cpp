/*
 * Holds the single application object, which the global Application pointer reaches from its
 * construction to its destruction, and routes every exception that escapes an event to one modal
 * dialog. Initialize must run before windows are made, since TForm reads ScreenPPI while it is
 * built. Run shows the first form and enters the GTK loop; Terminate sets the flag and quits a
 * running loop. HandleException rethrows the exception in flight to read its text, then either
 * returns or ends the process.
 */
#include "tervane/gui/Application.h"

#include <gtk/gtk.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>

namespace tervane::gui {

TApplication* Application = nullptr;

namespace {

// The desktop's font resolution when one is set, else the screen's physical density.
int ScreenDensity() {
    // The desktop's font resolution reaches the screen with GTK's settings.
    gtk_settings_get_default();
    GdkScreen* screen = gdk_screen_get_default();
    double ppi = gdk_screen_get_resolution(screen);
    const int widthMm = gdk_screen_get_width_mm(screen);
    // Used only when the desktop gives no font resolution: width in pixels over width in inches,
    // so 1920 px over 508 mm gives 1920 * 25.4 / 508 = 96.
    if (ppi <= 0 && widthMm > 0) ppi = gdk_screen_get_width(screen) * 25.4 / widthMm;
    return ppi > 0 ? static_cast<int>(std::lround(ppi)) : 96;
}

int RunExceptionDialog(const std::string& message) {
    const std::string text = message +
                             "\n\nPress OK to ignore and risk data corruption."
                             "\nPress Abort to kill the program.";
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
                                               ValidUtf8(text).c_str());
    // Abort maps to GTK_RESPONSE_REJECT, the only response HandleException acts on; closing the
    // dialog any other way counts as OK.
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_OK, "Abort", GTK_RESPONSE_REJECT, nullptr);
    if (TForm* main = Application->MainForm())
        gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(main->Widget()));
    gtk_window_set_title(GTK_WINDOW(dialog), Application->Title().c_str());
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return response;
}

}  // namespace

TApplication::TApplication() : title_(program_invocation_short_name) { Application = this; }

TApplication::~TApplication() {
    // Back to front, so the main window, created first, is destroyed last; OnDestroy runs while
    // the form is still whole.
    while (!forms_.empty()) {
        TForm& form = *forms_.back();
        DispatchEvent(form.OnDestroy, form);
        forms_.pop_back();
    }
    // Cleared so that DispatchEvent and ShowMessageBox no longer reach this object once it is
    // gone.
    Application = nullptr;
}

void TApplication::Initialize(const char* const* iconXpm) {
    gtk_init(nullptr, nullptr);
    screenPpi_ = ScreenDensity();
    GdkPixbuf* icon = gdk_pixbuf_new_from_xpm_data(const_cast<const char**>(iconXpm));
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
}

void TApplication::Run() {
    if (TForm* main = MainForm()) main->Show();
    // A Terminate that came before Run, for example from an OnCreate, skips the loop, and Run
    // returns right after showing.
    if (!terminated_) gtk_main();
}

void TApplication::Terminate() {
    terminated_ = true;
    if (gtk_main_level() > 0) gtk_main_quit();
}

void TApplication::HandleException() {
    std::string message = "Unknown exception";
    try {
        // Outside a catch block this rethrow calls std::terminate; an exception not derived from
        // std::exception keeps the "Unknown exception" text.
        throw;
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
    }
    // std::_Exit runs no destructors or atexit handlers, so no OnDestroy fires after Abort.
    if (RunExceptionDialog(message) == GTK_RESPONSE_REJECT) std::_Exit(EXIT_FAILURE);
}

void DispatchEvent(const TNotifyEvent& event, TObject& sender) noexcept {
    try {
        if (event) event(sender);
    } catch (...) {
        // With no application object, the exception is dropped without a message.
        if (Application) Application->HandleException();
    }
}

}  // namespace tervane::gui
