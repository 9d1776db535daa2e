// The application object: display, main window, event loop and the
// application-wide exception handler.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tervane/gui/Form.h"

namespace tervane::gui {

class TApplication {
public:
    TApplication();
    // The orderly end: destroys the windows, newest first, each firing OnDestroy
    // before anything of it is destroyed. A handler that throws is shown as any
    // other handler's exception; with OK the end carries on.
    ~TApplication();
    TApplication(const TApplication&) = delete;
    TApplication& operator=(const TApplication&) = delete;

    // Scale windows whose own Scaled is set to the screen's pixel density.
    bool Scaled() const { return scaled_; }
    void SetScaled(bool value) { scaled_ = value; }

    // Connects to the display and sets the application icon from XPM data.
    void Initialize(const char* const* iconXpm);
    // Pixels per inch of the screen; 96 until Initialize.
    int ScreenPPI() const { return screenPpi_; }

    // Creates a window from its layout, then fires its OnCreate. The first
    // window created is the main window.
    template <class T>
    void CreateForm(T*& reference) {
        auto form = std::make_unique<T>();
        reference = form.get();
        forms_.push_back(std::move(form));
        if (reference->OnCreate) reference->OnCreate(*reference);
    }
    TForm* MainForm() const { return forms_.empty() ? nullptr : forms_.front().get(); }

    // Shows the main window and runs the event loop until Terminate.
    void Run();
    void Terminate();
    bool Terminated() const { return terminated_; }

    // Shows the current exception in a modal dialog with OK (carry on) and
    // Abort (end the program at once). Call from within a catch block.
    void HandleException();

    // Title of the dialogs: the program's name.
    const std::string& Title() const { return title_; }

private:
    bool scaled_ = false;
    bool terminated_ = false;
    int screenPpi_ = 96;
    std::string title_;
    std::vector<std::unique_ptr<TForm>> forms_;
};

// The one application object while it exists.
extern TApplication* Application;

// A modal message box with one OK button; returns when it is closed.
void ShowMessageBox(const std::string& text);

}  // namespace tervane::gui
