// A top-level window built from a layout: controls at absolute positions,
// scaled from the design density to the screen's.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tervane/gui/Object.h"
#include "tervane/gui/Widgets.h"

namespace tervane::gui {

struct TFormLayout {
    std::string Caption;
    TBounds Bounds;  // position on the screen and size of the client area
    int DesignTimePPI = 96;
    bool Scaled = true;
};

class TForm : public TObject {
public:
    explicit TForm(const TFormLayout& layout);
    // Destroys the window with its widgets, then the components.
    ~TForm() override;
    TForm(const TForm&) = delete;
    TForm& operator=(const TForm&) = delete;

    GtkWidget* Widget() const { return window_; }
    std::string Caption() const;
    void Show();
    // Design pixels to screen pixels.
    int Scale(int value) const;

    // Fired by the application: after the layout is built, and before the
    // window and its components are destroyed.
    TNotifyEvent OnCreate;
    TNotifyEvent OnDestroy;

protected:
    // Creates a component owned by the window; a control is placed on it.
    template <class T, class... Args>
    T* Add(Args&&... args) {
        auto component = std::make_unique<T>(std::forward<Args>(args)...);
        T* result = component.get();
        components_.push_back(std::move(component));
        if constexpr (std::is_base_of_v<TControl, T>) Place(*result);
        return result;
    }

private:
    void Place(TControl& control);
    static gboolean DeleteEvent(GtkWidget* widget, GdkEvent* event, gpointer self);

    GtkWidget* window_;
    GtkWidget* fixed_;
    int designPpi_;
    int ppi_;
    std::vector<std::unique_ptr<TObject>> components_;
    std::vector<TControl*> tabOrder_;
};

}  // namespace tervane::gui
