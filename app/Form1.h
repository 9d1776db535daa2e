// The terminal's one window: sends the text field as a line on a click and
// logs the lines that arrive on the serial device.
#pragma once

#include <memory>

#include "tervane/BlockSerial.h"
#include "tervane/gui/Form.h"
#include "tervane/gui/Timer.h"
#include "tervane/gui/Widgets.h"

class TForm1 : public tervane::gui::TForm {
public:
    TForm1();

    tervane::gui::TButton* ButtonSend;
    tervane::gui::TEdit* EditText;
    tervane::gui::TMemo* MemoLog;
    tervane::gui::TTimer* TimerRx;

    void FormCreate(tervane::gui::TObject& sender);
    void FormDestroy(tervane::gui::TObject& sender);
    void ButtonSendClick(tervane::gui::TObject& sender);
    void TimerRxTimer(tervane::gui::TObject& sender);

private:
    void OpenPortIfClosed();

    std::unique_ptr<tervane::TBlockSerial> Serial;
};

extern TForm1* Form1;
