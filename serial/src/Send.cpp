// Sending.
#include <cerrno>
#include <limits>

#include "Sys.h"
#include "Transport.h"
#include "tervane/BlockSerial.h"

namespace tervane {

int32_t TBlockSerial::WriteBuffer(const void* buffer, int32_t count) {
    if (NotReady()) return 0;
    if (count < 0) {
        RaiseError(ErrorBadParameter);
        return 0;
    }
    Throttle(count, sending_);
    if (CancelledHoldingBack()) return -1;
    if (rtsToggle_) {
        Drain();
        SetRtsState(true);
    }

    // A short write is completed: the rest goes out until everything is taken
    // or the system reports an error.
    const char* bytes = static_cast<const char*>(buffer);
    int32_t taken = 0;
    int error = 0;
    for (;;) {
        const ssize_t n = sys::RetryOnSignal(
            [&] { return Link().write(handle_, bytes + taken, static_cast<size_t>(count - taken)); });
        // A non-blocking descriptor (a cancellable port's) says when the
        // output queue is full: the rest waits for room, which cancel ends.
        if (n == -1 && errno == EAGAIN && cancelFd_ >= 0) {
            if (WaitWritable(-1)) continue;
            error = lastError_;
            break;
        }
        if (n == -1) {
            error = errno;
            break;
        }
        taken += static_cast<int32_t>(n);
        if (taken >= count || n == 0) break;
    }
    int32_t result = error != 0 && taken == 0 ? -1 : taken;
    // CheckResult records errno for a failure: the write's, or the wait's for room.
    if (error != 0) errno = error;
    CheckResult(error != 0 ? -1 : 0);

    if (rtsToggle_) {
        Drain();
        WaitWritable(255);
        SetRtsState(false);
        // The steps around the write must not hide its failure.
        if (error != 0) SetError(error);
    }
    RaiseIfError();
    NotifyStatus(HR_WriteCount, std::to_string(result));
    return result;
}

void TBlockSerial::WriteByte(uint8_t value) { WriteBuffer(&value, 1); }

void TBlockSerial::WriteText(const std::string& text) {
    // A count that does not fit 32 bits would send a cut or wrapped text.
    if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        RaiseError(ErrorBadParameter);
        return;
    }
    WriteBuffer(text.data(), static_cast<int32_t>(text.size()));
}

int32_t TBlockSerial::OutputCount() {
    SetError(ErrorNone);
    return 0;
}

}  // namespace tervane
