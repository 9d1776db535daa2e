/*
 * Builds a top-level GTK window whose client area is a GtkFixed, so controls sit at absolute
 * positions scaled by a ratio fixed at construction. The screen's density is used only when both
 * the application and the layout ask for scaling; otherwise both densities are equal and Scale
 * returns its argument. Add creates components and calls Place for controls, which puts the widget
 * and rebuilds the focus chain. Closing the main window ends the loop; closing any other only
 * hides it.
 */
#include "tervane/gui/Form.h"

#include <algorithm>

#include "tervane/gui/Application.h"

namespace tervane::gui {

TForm::TForm(const TFormLayout& layout)
    : window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)),
      fixed_(gtk_fixed_new()),
      designPpi_(layout.DesignTimePPI),
      ppi_(Application && Application->Scaled() && layout.Scaled ? Application->ScreenPPI() : layout.DesignTimePPI) {
    gtk_window_set_title(GTK_WINDOW(window_), ValidUtf8(layout.Caption).c_str());
    gtk_window_move(GTK_WINDOW(window_), Scale(layout.Bounds.Left), Scale(layout.Bounds.Top));
    gtk_window_set_default_size(GTK_WINDOW(window_), Scale(layout.Bounds.Width), Scale(layout.Bounds.Height));
    gtk_container_add(GTK_CONTAINER(window_), fixed_);
    gtk_widget_show(fixed_);
    g_signal_connect(window_, "delete-event", G_CALLBACK(DeleteEvent), this);
}

TForm::~TForm() { gtk_widget_destroy(window_); }

std::string TForm::Caption() const { return gtk_window_get_title(GTK_WINDOW(window_)); }

void TForm::Show() { gtk_widget_show(window_); }

int TForm::Scale(int value) const {
    // Rounds to nearest in 64 bits: 100 design pixels at 96 to 144 PPI gives (14400 + 48) / 96 =
    // 150.
    return static_cast<int>((static_cast<long long>(value) * ppi_ + designPpi_ / 2) / designPpi_);
}

void TForm::Place(TControl& control) {
    const TBounds& b = control.Bounds();
    gtk_widget_set_size_request(control.Widget(), Scale(b.Width), Scale(b.Height));
    gtk_fixed_put(GTK_FIXED(fixed_), control.Widget(), Scale(b.Left), Scale(b.Top));
    gtk_widget_show(control.Widget());

    tabOrder_.push_back(&control);
    // A stable sort keeps controls with equal TabOrder in the order they were added.
    std::stable_sort(tabOrder_.begin(), tabOrder_.end(),
                     [](TControl* a, TControl* b) { return a->TabOrder() < b->TabOrder(); });
    GList* chain = nullptr;
    for (TControl* c : tabOrder_) chain = g_list_append(chain, c->Widget());
    gtk_container_set_focus_chain(GTK_CONTAINER(fixed_), chain);
    g_list_free(chain);
}

// Closing the main window ends the program; the windows are destroyed in the orderly end.
gboolean TForm::DeleteEvent(GtkWidget* widget, GdkEvent*, gpointer self) {
    if (Application && Application->MainForm() == self) Application->Terminate();
    else gtk_widget_hide(widget);
    // TRUE stops GTK from destroying the window, so the widget stays alive until the TForm
    // destructor.
    return TRUE;
}

}  // namespace tervane::gui
