#include "Form1.h"
#include "MainIcon.h"
#include "tervane/gui/Application.h"

int main() {
    tervane::gui::TApplication application;
    application.SetScaled(true);
    application.Initialize(MAINICON);
    application.CreateForm(Form1);
    application.Run();
}
