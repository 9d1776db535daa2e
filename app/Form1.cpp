#include "Form1.h"

#include "tervane/gui/Application.h"

using tervane::ETervaneError;
using tervane::TBlockSerial;
using namespace tervane::gui;

TForm1* Form1 = nullptr;

namespace {

const char* const DevicePath = "/dev/ttyUSB0";

const TFormLayout Layout{.Caption = "Form1", .Bounds = {385, 194, 267, 287}};

}  // namespace

TForm1::TForm1()
    : TForm(Layout),
      ButtonSend(Add<TButton>(TBounds{30, 29, 130, 49}, 0, "ButtonSend")),
      EditText(Add<TEdit>(TBounds{30, 96, 134, 32}, 1, "EditText")),
      MemoLog(Add<TMemo>(TBounds{30, 128, 150, 138}, 2, "MemoLog")),
      TimerRx(Add<TTimer>()) {
    OnCreate = [this](TObject& sender) { FormCreate(sender); };
    OnDestroy = [this](TObject& sender) { FormDestroy(sender); };
    ButtonSend->OnClick = [this](TObject& sender) { ButtonSendClick(sender); };
    TimerRx->OnTimer = [this](TObject& sender) { TimerRxTimer(sender); };
}

void TForm1::FormCreate(TObject&) {
    Serial = std::make_unique<TBlockSerial>();
    TimerRx->SetInterval(100);
    TimerRx->SetEnabled(true);
}

void TForm1::FormDestroy(TObject&) {
    TimerRx->SetEnabled(false);
    Serial.reset();
}

// Throws the failure of Open: Configure on the closed port would overwrite it.
void TForm1::OpenPortIfClosed() {
    if (Serial->IsOpen()) return;
    Serial->Open(DevicePath);
    const int32_t error = Serial->LastError();
    const std::string text = Serial->LastErrorText();
    Serial->Configure(1000000, 8, 'N', 0, false, false);
    if (!Serial->IsOpen()) throw ETervaneError(error, text);
}

void TForm1::ButtonSendClick(TObject&) {
    try {
        OpenPortIfClosed();
        Serial->SetDtrState(true);
        Serial->WriteText(EditText->Text() + "\r\n");
        if (Serial->LastError() != tervane::ErrorNone)
            throw ETervaneError(Serial->LastError(), Serial->LastErrorText());
        MemoLog->Lines().Add("Gesendet: " + EditText->Text());
    } catch (const std::exception& e) {
        ShowMessageBox(std::string("Fehler: ") + e.what());
    }
}

void TForm1::TimerRxTimer(TObject&) {
    if (!Serial->IsOpen()) return;
    if (Serial->WaitReadableBuffered(0)) {
        const std::string line = Serial->ReadLine(10);
        if (Serial->LastError() == tervane::ErrorNone) {
            MemoLog->Lines().Add("RX: " + line);
            return;
        }
    }
    const int32_t error = Serial->LastError();
    // Nothing waiting, or an incomplete line that waits in the port's buffer for its end.
    if (error == tervane::ErrorNone || error == tervane::ErrorTimeout) return;
    // The device failed, as when the adapter is pulled: close it, which gives
    // the lock back, so that nothing more is read and the next click opens it
    // anew. The message is the one the port's exception would carry.
    const std::string text = Serial->LastErrorText();
    Serial->Close();
    ShowMessageBox(std::string("Fehler: ") + ETervaneError(error, text).what());
}
