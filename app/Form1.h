// The terminal's one window: sends the text field as a line on a click and
// logs the lines that arrive on the serial device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tervane/BlockSerial.h"
#include "tervane/gui/Form.h"
#include "tervane/gui/Timer.h"
#include "tervane/gui/Widgets.h"

class TForm1 : public tervane::gui::TForm {
public:
    TForm1();

    // The device and rate a click opens; the command line may change them before the window is created.
    static inline std::string DevicePath = "/dev/ttyUSB0";
    static inline int32_t Baud = 1000000;
    // The kernel's RS-485 mode (RTS on while sending) and the driver's low latency, asked for at the opening.
    static inline bool Rs485 = false;
    static inline bool LowLatency = false;
    // A tick waits at most TickWaitMs for bytes in all and takes at most TickBytes of received lines (line
    // ends included), so that the window keeps answering whatever the device sends; the rest waits in the
    // port for the next ticks. A longer line is shown cut to TickBytes.
    static constexpr int32_t TickWaitMs = 10;
    static constexpr size_t TickBytes = 64 * 1024;

    tervane::gui::TButton* ButtonSend;
    tervane::gui::TEdit* EditText;
    tervane::gui::TMemo* MemoLog;
    tervane::gui::TTimer* TimerRx;

    void FormCreate(tervane::gui::TObject& sender);
    void FormDestroy(tervane::gui::TObject& sender);
    void ButtonSendClick(tervane::gui::TObject& sender);
    void TimerRxTimer(tervane::gui::TObject& sender);
    void EditTextTruncate(tervane::gui::TObject& sender);

private:
    void OpenPortIfClosed();
    void LogReceivedLines();

    std::unique_ptr<tervane::TBlockSerial> Serial;
};

extern TForm1* Form1;
