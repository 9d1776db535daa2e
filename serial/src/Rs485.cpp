// The kernel's RS-485 mode.
#include <cerrno>

#include "Sys.h"
#include "tervane/BlockSerial.h"

namespace tervane {
namespace {

// The record handed to the kernel starts zeroed: no addressing mode, and the
// padding the kernel checks is empty.
serial_rs485 ToKernel(const TRs485Settings& settings) {
    serial_rs485 kernel{};
    if (settings.Enabled) kernel.flags |= SER_RS485_ENABLED;
    if (settings.RtsOnSend) kernel.flags |= SER_RS485_RTS_ON_SEND;
    if (settings.RtsAfterSend) kernel.flags |= SER_RS485_RTS_AFTER_SEND;
    if (settings.ReceiveDuringSend) kernel.flags |= SER_RS485_RX_DURING_TX;
    if (settings.Termination) kernel.flags |= SER_RS485_TERMINATE_BUS;
    kernel.delay_rts_before_send = settings.DelayBeforeSendMs;
    kernel.delay_rts_after_send = settings.DelayAfterSendMs;
    return kernel;
}

TRs485Settings FromKernel(const serial_rs485& kernel) {
    TRs485Settings settings;
    settings.Enabled = (kernel.flags & SER_RS485_ENABLED) != 0;
    settings.RtsOnSend = (kernel.flags & SER_RS485_RTS_ON_SEND) != 0;
    settings.RtsAfterSend = (kernel.flags & SER_RS485_RTS_AFTER_SEND) != 0;
    settings.ReceiveDuringSend = (kernel.flags & SER_RS485_RX_DURING_TX) != 0;
    settings.Termination = (kernel.flags & SER_RS485_TERMINATE_BUS) != 0;
    settings.DelayBeforeSendMs = kernel.delay_rts_before_send;
    settings.DelayAfterSendMs = kernel.delay_rts_after_send;
    return settings;
}

}  // namespace

void TBlockSerial::SetRs485(const TRs485Settings& settings) {
    if (settings.Enabled && rtsToggle_) {
        RaiseError(ErrorBadParameter);
        return;
    }
    const TRs485Settings before = rs485_;
    rs485_ = settings;
    int32_t failure = isOpen_ ? ApplyRs485() : ErrorNone;
    if (failure == ErrorNone) rs485Given_ = true;
    else rs485_ = before;
    RaiseError(failure);
}

int32_t TBlockSerial::ApplyRs485() {
    const serial_rs485 wanted = ToKernel(rs485_);
    if (sys::calls().setRs485(handle_, &wanted) == -1) return errno;
    // The kernel drops what the port cannot do and clamps the delays: what it kept is what holds.
    serial_rs485 kept{};
    if (sys::calls().getRs485(handle_, &kept) == -1) return errno;
    rs485_ = FromKernel(kept);
    return ErrorNone;
}

}  // namespace tervane
