// Sending, write readiness and the bandwidth limiter.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include "Sys.h"
#include "tervane/BlockSerial.h"

namespace tervane {

void TBlockSerial::ThrottleTransfer(int32_t length, int32_t limit, uint32_t& nextTick) {
    if (limit <= 0) return;
    // The booking this transfer follows is the one made on the tick it is
    // handed; when none was, the older record makes room.
    Booking* booking = &bookings_[0];
    for (Booking& b : bookings_) {
        if (b.made && b.tick == nextTick) {
            booking = &b;
            break;
        }
        if (!b.made || b.end < booking->end) booking = &b;
    }
    const bool followsBooking = booking->made && booking->tick == nextTick;

    const uint32_t now = GetTick();
    if (nextTick > now) {
        int64_t wait = nextTick - now;
        // The tick restarts at midnight and jumps when the clock is set, which
        // must not hold a transfer back for a day or an hour: a tick this
        // object booked is waited on no longer than its booking has left.
        if (followsBooking) wait = std::min(wait, std::max<int64_t>(0, booking->end - sys::calls().monotonicMs()));
        if (wait > 0) {
            NotifyStatus(HR_Wait, std::to_string(wait));
            sys::calls().sleepMs(wait);
        }
    }
    auto booked = static_cast<int64_t>(std::trunc(static_cast<double>(length) / limit * 1000.0));
    nextTick = GetTick() + static_cast<uint32_t>(booked);
    *booking = {nextTick, sys::calls().monotonicMs() + booked, true};
}

void TBlockSerial::SetBandwidthLimit(int32_t limit) {
    sendBandwidth_ = limit;
    receiveBandwidth_ = limit;
}

int32_t TBlockSerial::WriteBuffer(const void* buffer, int32_t count) {
    if (PortNotReady()) return 0;
    if (count < 0) {
        RaiseError(ErrorBadParameter);
        return 0;
    }
    ThrottleTransfer(count, sendBandwidth_, nextSendTick_);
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
        ssize_t n = sys::calls().write(handle_, bytes + taken, static_cast<size_t>(count - taken));
        if (n == -1 && errno == EINTR) continue;
        if (n == -1) {
            error = errno;
            break;
        }
        taken += static_cast<int32_t>(n);
        if (taken >= count || n == 0) break;
    }
    int32_t result = error != 0 && taken == 0 ? -1 : taken;
    errno = error;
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

bool TBlockSerial::WaitWritable(int32_t timeout) { return WaitReady(timeout, true); }

bool TBlockSerial::WaitReady(int32_t timeout, bool forWrite) {
    bool ready = false;
    if (timeout < -1) {
        errno = EINVAL;
        CheckResult(-1);
    } else if (timeout == -1 && handle_ == -1) {
        // Nothing to wait on, and no limit: it would never return.
        SetError(ErrorNotOpen);
    } else {
        // poll, not select: select cannot watch descriptors of 1024 and above.
        pollfd watch{handle_, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
        int64_t deadline = sys::calls().monotonicMs() + timeout;
        int result;
        while ((result = sys::calls().poll(&watch, 1, timeout)) == -1 && errno == EINTR) {
            // A signal is no answer from the device: wait on for the time left.
            if (timeout > 0)
                timeout = static_cast<int32_t>(std::max<int64_t>(0, deadline - sys::calls().monotonicMs()));
        }
        // poll flags a descriptor that is not open instead of failing as select does.
        if (result > 0 && (watch.revents & POLLNVAL)) {
            errno = EBADF;
            result = -1;
        }
        // A device that has hung up (an adapter pulled, a pty's other side
        // closed) never becomes ready again: that is its failure, not readiness.
        if (result > 0 && (watch.revents & POLLERR)) {
            errno = EIO;
            result = -1;
        }
        CheckResult(result);
        ready = lastError_ == ErrorNone && result > 0;
    }
    RaiseIfError();
    if (ready) NotifyStatus(forWrite ? HR_CanWrite : HR_CanRead, std::string());
    return ready;
}

}  // namespace tervane
