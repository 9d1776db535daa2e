// Waiting for the device and pacing transfers: the readiness waits, the
// bandwidth limiter and the tick, which sending and receiving share.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "Sys.h"
#include "tervane/BlockSerial.h"

namespace tervane {
namespace {

constexpr int64_t NsPerMs = 1'000'000;
constexpr int64_t MsPerDay = 86'400'000;

}  // namespace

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
        // A port that can be cancelled watches its cancel event as well.
        pollfd watch[2] = {{handle_, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0}, {cancelFd_, POLLIN, 0}};
        const int result = sys::PollOnSignal(watch, cancelFd_ >= 0 ? 2 : 1, timeout);
        if (result > 0 && (watch[1].revents & POLLIN)) SetError(ECANCELED);
        // poll flags a descriptor that is not open instead of failing as select does.
        else if (result > 0 && (watch[0].revents & POLLNVAL)) SetError(EBADF);
        // A device that has hung up (an adapter pulled, a pty's other side
        // closed) never becomes ready again: that is its failure, not readiness.
        else if (result > 0 && (watch[0].revents & POLLERR)) SetError(EIO);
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
    const int64_t bookedNs = int64_t{std::max(length, 0)} * 1000 * NsPerMs / limit;
    Limiter* own = throttling_ != nullptr && throttling_->nextTick == nextTick ? throttling_ : nullptr;
    if (own == nullptr) {
        // A tick handed in by hand holds whole milliseconds and no more. The
        // tick restarts at midnight: one more than half a day ahead was booked
        // before that and holds a transfer only for what it has left.
        int64_t waitMs = int64_t{nextTick} - GetTick();
        if (waitMs > MsPerDay / 2) waitMs -= MsPerDay;
        HoldBack(waitMs * NsPerMs);
        // A cancelled transfer books nothing.
        if (cancelledHoldingBack_) return;
        nextTick = GetTick() + static_cast<uint32_t>(bookedNs / NsPerMs);
        return;
    }
    // This object's own transfers are booked on the monotonic clock, which
    // neither restarts at midnight nor jumps when the clock is set, to the
    // nanosecond, each from where the one before ended: a transfer shorter
    // than a millisecond still takes its share, and neither rounding nor a
    // sleep that ends late adds up.
    const int64_t now = sys::calls().monotonicNs();
    const int64_t start = std::max(now, own->bookedEnd);
    HoldBack(start - now);
    if (cancelledHoldingBack_) return;
    own->bookedEnd = start + bookedNs;
    const int64_t left = std::max<int64_t>(0, own->bookedEnd - sys::calls().monotonicNs());
    nextTick = GetTick() + static_cast<uint32_t>(left / NsPerMs);
}

void TBlockSerial::HoldBack(int64_t ns) {
    if (ns <= 0) return;
    const int64_t ms = (ns + NsPerMs - 1) / NsPerMs;
    NotifyStatus(HR_Wait, std::to_string(ms));
    if (cancelFd_ < 0) {
        sys::calls().sleepNs(ns);
        return;
    }
    // A port that can be cancelled sleeps in a wait on its cancel event, to
    // the millisecond: the booking, not the sleep, keeps the pace exact.
    pollfd watch{cancelFd_, POLLIN, 0};
    if (sys::PollOnSignal(&watch, 1, static_cast<int32_t>(std::min<int64_t>(ms, INT32_MAX))) > 0)
        cancelledHoldingBack_ = true;
}

bool TBlockSerial::CancelledHoldingBack() {
    if (!cancelledHoldingBack_) return false;
    cancelledHoldingBack_ = false;
    SetError(ECANCELED);
    RaiseIfError();
    return true;
}

}  // namespace tervane
