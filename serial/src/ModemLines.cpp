// Modem control lines, break, drain and discard.
#include <cerrno>

#include "Sys.h"
#include "Transport.h"
#include "tervane/BlockSerial.h"

namespace tervane {
namespace {
constexpr int DrainArgument = 1;  // TCSBRK with a non-zero argument only drains
constexpr int BothQueues = 2;     // TCIOFLUSH
}  // namespace

void TBlockSerial::SetInputBufferSize(int32_t size) { inputBufferSize_ = size; }

uint32_t TBlockSerial::ReadModemLines() {
    int lines = 0;
    CheckResult(Link().getModemLines(handle_, &lines));
    RaiseIfError();
    modemLines_ = static_cast<uint32_t>(lines);
    return modemLines_;
}

bool TBlockSerial::GetDsrState() { return (ReadModemLines() & ModemLineDsr) != 0; }
bool TBlockSerial::GetCtsState() { return (ReadModemLines() & ModemLineCts) != 0; }
bool TBlockSerial::GetCarrierState() { return (ReadModemLines() & ModemLineCarrier) != 0; }
bool TBlockSerial::GetRingState() { return (ReadModemLines() & ModemLineRing) != 0; }

void TBlockSerial::SetDtrState(bool value) { SetModemLine(ModemLineDtr, value); }
void TBlockSerial::SetRtsState(bool value) { SetModemLine(ModemLineRts, value); }

int32_t TBlockSerial::SetModemLine(uint32_t line, bool value) {
    // Read first so that the other output line is written back as it is.
    ReadModemLines();
    modemLines_ = value ? modemLines_ | line : modemLines_ & ~line;
    int lines = static_cast<int>(modemLines_);
    // The outcome of the write is not recorded: LastError tells the read before it.
    return Link().setModemLines(handle_, &lines) == -1 ? errno : ErrorNone;
}

void TBlockSerial::SetRtsToggle(bool value) {
    // In RS-485 mode the kernel drives RTS itself for each send.
    if (value && rs485_.Enabled) {
        RaiseError(ErrorBadParameter);
        return;
    }
    SetError(ErrorNone);
    rtsToggle_ = value;
    if (value) SetRtsState(false);
}

void TBlockSerial::Drain() {
    // The drain fails with EINTR when a signal comes while it waits, SA_RESTART
    // or not; the output drains on regardless, so the wait is taken up again.
    CheckResult(sys::RetryOnSignal([this] { return Link().breakOrDrain(handle_, DrainArgument); }));
    RaiseIfError();
}

void TBlockSerial::Discard() {
    CheckResult(Link().flush(handle_, BothQueues));
    lineBuffer_.clear();
    ForgetLineState();
    RaiseIfError();
}

void TBlockSerial::SendBreak(int32_t duration) {
    // Recorded, never raised.
    CheckResult(Link().breakOrDrain(handle_, duration));
}

}  // namespace tervane
