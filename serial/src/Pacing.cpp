// Waiting for the device and pacing transfers: the readiness waits, the
// bandwidth limiter and the tick, which sending and receiving share.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "Sys.h"
#include "tervane/BlockSerial.h"

namespace tervane {

uint32_t GetTick() { return sys::calls().localMsOfDay(); }

uint32_t TickDelta(uint32_t oldTick, uint32_t newTick) {
    if (oldTick == newTick) return 0;
    if (newTick > oldTick) return newTick - oldTick;
    constexpr uint32_t half = 0x80000000u;
    if (oldTick >= half && newTick < half) return (0xFFFFFFFFu - oldTick) + 1 + newTick;
    return oldTick - newTick;
}

bool TBlockSerial::WaitReadable(int32_t timeout) { return WaitReady(timeout, Readiness::Readable); }

bool TBlockSerial::WaitWritable(int32_t timeout) { return WaitReady(timeout, Readiness::Writable); }

bool TBlockSerial::WaitReady(int32_t timeout, Readiness readiness) {
    const bool forWrite = readiness == Readiness::Writable;
    bool ready = false;
    if (timeout < -1) {
        SetError(EINVAL);
    } else if (timeout == -1 && handle_ == -1) {
        // Nothing to wait on, and no limit: it would never return.
        SetError(ErrorNotOpen);
    } else {
        // poll, not select: select cannot watch descriptors of 1024 and above.
        pollfd watch{handle_, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
        const int64_t deadline = sys::calls().monotonicMs() + timeout;
        int result;
        while ((result = sys::calls().poll(&watch, 1, timeout)) == -1 && errno == EINTR) {
            // A signal is no answer from the device: wait on for the time left.
            if (timeout > 0)
                timeout = static_cast<int32_t>(std::max<int64_t>(0, deadline - sys::calls().monotonicMs()));
        }
        // poll flags a descriptor that is not open instead of failing as select does.
        if (result > 0 && (watch.revents & POLLNVAL)) SetError(EBADF);
        // A device that has hung up (an adapter pulled, a pty's other side
        // closed) never becomes ready again: that is its failure, not readiness.
        else if (result > 0 && (watch.revents & POLLERR)) SetError(EIO);
        else CheckResult(result);
        ready = lastError_ == ErrorNone && result > 0;
    }
    RaiseIfError();
    if (ready) NotifyStatus(forWrite ? HR_CanWrite : HR_CanRead, std::string());
    return ready;
}

void TBlockSerial::SetBandwidthLimit(int32_t limit) {
    sending_.bandwidth = limit;
    receiving_.bandwidth = limit;
}

void TBlockSerial::Throttle(int32_t length, Limiter& limiter) {
    throttling_ = &limiter;
    struct Done {
        Limiter*& throttling;
        ~Done() { throttling = nullptr; }
    } done{throttling_};
    ThrottleTransfer(length, limiter.bandwidth, limiter.nextTick);
}

void TBlockSerial::ThrottleTransfer(int32_t length, int32_t limit, uint32_t& nextTick) {
    if (limit <= 0) return;
    // The tick restarts at midnight and jumps when the clock is set, which
    // must not hold a transfer back for a day or an hour: a tick this object's
    // own transfer booked is waited on no longer than its booking has left.
    Limiter* own = throttling_ != nullptr && throttling_->nextTick == nextTick ? throttling_ : nullptr;
    const uint32_t now = GetTick();
    if (nextTick > now) {
        int64_t wait = nextTick - now;
        if (own != nullptr && own->bookedEnd >= 0)
            wait = std::min(wait, std::max<int64_t>(0, own->bookedEnd - sys::calls().monotonicMs()));
        if (wait > 0) {
            NotifyStatus(HR_Wait, std::to_string(wait));
            sys::calls().sleepNs(wait * 1'000'000);
        }
    }
    const auto booked = static_cast<int64_t>(std::trunc(static_cast<double>(length) / limit * 1000.0));
    nextTick = GetTick() + static_cast<uint32_t>(booked);
    if (own != nullptr) own->bookedEnd = sys::calls().monotonicMs() + booked;
}

}  // namespace tervane
