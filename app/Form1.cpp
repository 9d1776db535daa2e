#include "Form1.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "tervane/gui/Application.h"

using tervane::ETervaneError;
using tervane::TBlockSerial;
using namespace tervane::gui;

TForm1* Form1 = nullptr;

namespace {

const TFormLayout Layout{.Caption = "Form1", .Bounds = {385, 194, 267, 287}};

// A received line as its log entry: a line longer than a tick may take is
// cut, with the count of the bytes left out.
std::string ReceivedEntry(const std::string& line) {
    if (line.size() <= TForm1::TickBytes) return "RX: " + line;
    return "RX: " + line.substr(0, TForm1::TickBytes) + " [+" + std::to_string(line.size() - TForm1::TickBytes) +
           " Bytes nicht angezeigt]";
}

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
    EditText->OnTruncate = [this](TObject& sender) { EditTextTruncate(sender); };
    // Enter in the field sends as a click does.
    EditText->OnActivate = [this](TObject& sender) { ButtonSendClick(sender); };
}

void TForm1::FormCreate(TObject&) {
    Serial = std::make_unique<TBlockSerial>();
    // After a crash the old lock file would keep the user off the adapter.
    Serial->SetRemoveStaleLock(true);
    // Programs that claim the device by opening it alone are kept off too.
    Serial->SetExclusive(true);
    // Applied by the opening, before RTS is raised: the transceiver is not keyed by it.
    if (Rs485) Serial->SetRs485({.Enabled = true, .RtsOnSend = true});
    TimerRx->SetInterval(100);
    TimerRx->SetEnabled(true);
}

void TForm1::FormDestroy(TObject&) {
    TimerRx->SetEnabled(false);
    Serial.reset();
}

// Throws the failure of Open, or of the low latency asked for, after which the
// port is closed again: Configure on the closed port would overwrite it.
void TForm1::OpenPortIfClosed() {
    if (Serial->IsOpen()) return;
    Serial->Open(DevicePath);
    int32_t error = Serial->LastError();
    std::string text = Serial->LastErrorText();
    if (Serial->IsOpen() && LowLatency && Serial->SetLowLatency() == 0) {
        error = Serial->LastError();
        text = Serial->LastErrorText();
        Serial->Close();
    }
    Serial->Configure(Baud, 8, 'N', 0, false, false);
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
    if (Serial->WaitReadableBuffered(0)) LogReceivedLines();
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

// Takes every complete line that has arrived, in order, within the tick's
// bounds. With InterPacketTimeout off the time-out of each read is what is
// left of the tick's wait, so a peer that never stops sending cannot hold the
// tick. A line that would take the tick past its bytes goes back to the front
// of the port's buffer, unless it is the tick's first.
void TForm1::LogReceivedLines() {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> entries;
    size_t taken = 0;
    Serial->SetInterPacketTimeout(false);
    while (taken < TickBytes) {
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        const std::string line = Serial->ReadLine(static_cast<int32_t>(std::max<int64_t>(0, TickWaitMs - waited)));
        if (Serial->LastError() != tervane::ErrorNone) break;
        if (!entries.empty() && taken + line.size() + 2 > TickBytes) {
            Serial->SetLineBuffer(line + "\r\n" + Serial->LineBuffer());
            break;
        }
        taken += line.size() + 2;
        entries.push_back(ReceivedEntry(line));
    }
    Serial->SetInterPacketTimeout(true);
    MemoLog->Lines().Add(entries);
}

void TForm1::EditTextTruncate(TObject&) {
    ShowMessageBox("Fehler: Text auf " + std::to_string(EditText->Length()) + " Zeichen gekürzt");
}
