// Receiving, line assembly and read readiness.
//
// Every timed read gathers into LineBuffer and hands out from its front, so
// bytes received but not yet returned are never lost, also when a read fails
// or raises half-way.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <typeinfo>

#include "LineEnd.h"
#include "Sys.h"
#include "tervane/BlockSerial.h"

namespace tervane {
namespace {

// The start of a pass, which only a budget for the whole operation needs: with
// the time-out per chunk the clock is not read, so a read served from
// LineBuffer makes no call at all.
constexpr int64_t NoPassStart = INT64_MIN;
int64_t PassStart(bool interPacketTimeout) { return interPacketTimeout ? NoPassStart : sys::calls().monotonicMs(); }

const std::string CrLf = "\r\n";

// The bytes at the end of data that may be the first part of a terminator
// still arriving. Conversion finds every CR and LF, so it leaves none open.
size_t OpenLineEnd(std::string_view data, std::string_view terminator, bool convert) {
    if (convert) return 0;
    for (size_t n = std::min(data.size(), terminator.size() - 1); n > 0; --n)
        if (data.ends_with(terminator.substr(0, n))) return n;
    return 0;
}

}  // namespace

int32_t TBlockSerial::ReadBuffer(void* buffer, int32_t count) {
    if (PortNotReady()) return 0;
    if (count < 0) {
        RaiseError(ErrorBadParameter);
        return 0;
    }
    Throttle(count, receiving_);
    const auto result = static_cast<int32_t>(
        sys::RetryOnSignal([&] { return sys::calls().read(handle_, buffer, static_cast<size_t>(count)); }));
    // Known to a chunk read before anything below can raise, so that what
    // arrived is kept when the status hook throws.
    readResult_ = result;
    CheckResult(result);
    RaiseIfError();
    NotifyStatus(HR_ReadCount, std::to_string(result));
    return result;
}

int32_t TBlockSerial::InputCount() {
    int count = 0;
    CheckResult(sys::calls().inputPending(handle_, &count));
    if (lastError_ != ErrorNone) count = 0;
    RaiseIfError();
    return count;
}

int32_t TBlockSerial::InputCountBuffered() {
    return lineBuffer_.empty() ? InputCount() : static_cast<int32_t>(lineBuffer_.size());
}

bool TBlockSerial::WaitReadableBuffered(int32_t timeout) { return !lineBuffer_.empty() || WaitReadable(timeout); }

void TBlockSerial::ReceiveChunk(int32_t timeout) {
    // Only what is pending is read, so the read never waits for bytes that have not arrived.
    int32_t pending = InputCount();
    // A failing count means the device is gone (EIO once an adapter is pulled):
    // that is reported as it is, not waited out as a time-out.
    if (lastError_ != ErrorNone) return;
    if (pending <= 0) {
        if (!WaitReadable(timeout)) {
            // A device that hung up during the wait says so; any other failed
            // wait counts as a time-out.
            if (lastError_ != EIO) SetError(ErrorTimeout);
            return;
        }
        pending = InputCount();
        if (lastError_ != ErrorNone) return;
        if (pending == 0) {
            SetError(ErrorTimeout);
            return;
        }
    }
    const auto room = static_cast<size_t>(pending);
    auto kept = [pending](int32_t got) { return static_cast<size_t>(std::clamp(got, 0, pending)); };
    readResult_ = 0;
    // A read into an empty LineBuffer, where nothing but this read can touch
    // it, fills LineBuffer's storage in place, to be handed out as it is. A
    // status hook may replace LineBuffer before the read (HR_Wait) or after it
    // (HR_ReadCount), and a subclass may do the same in its overrides: the
    // read then goes to a buffer of its own, appended to whatever LineBuffer
    // is afterwards. So does a read that adds to gathered data, which measured
    // faster than reading into the tail of a long line. Either way what
    // arrived is kept on every way out, so an exception from a hook loses
    // nothing.
    if (lineBuffer_.empty() && !onStatus_ && typeid(*this) == typeid(TBlockSerial)) {
        char* into = lineBuffer_.reserve(room);
        int32_t got;
        try {
            got = ReadBuffer(into, pending);
        } catch (...) {
            lineBuffer_.commit(room, kept(readResult_));
            throw;
        }
        lineBuffer_.commit(room, kept(got));
        return;
    }
    auto received = std::make_unique_for_overwrite<char[]>(room);
    auto keep = [&](int32_t got) { lineBuffer_.append(std::string_view(received.get(), kept(got))); };
    int32_t got;
    try {
        got = ReadBuffer(received.get(), pending);
    } catch (...) {
        keep(readResult_);
        throw;
    }
    keep(got);
}

std::string TBlockSerial::ReadChunk(int32_t timeout) {
    if (PortNotReady()) return {};
    SetError(ErrorNone);
    if (lineBuffer_.empty()) ReceiveChunk(timeout);
    std::string chunk = lineBuffer_.take();
    RaiseIfError();
    return chunk;
}

bool TBlockSerial::NextChunk(int32_t timeout, Pass pass) {
    // The first pass works on what LineBuffer already holds, as a chunk read would.
    if (pass == Pass::First && !lineBuffer_.empty()) return true;
    if (PortNotReady()) return false;
    SetError(ErrorNone);
    ReceiveChunk(timeout);
    RaiseIfError();
    return lastError_ == ErrorNone;
}

bool TBlockSerial::BudgetLeft(int32_t& timeout, int64_t passStart) {
    if (interPacketTimeout_) return true;
    int64_t now = sys::calls().monotonicMs();
    // A status hook may have switched to a whole-operation budget during the
    // pass: the pass then counts from here.
    if (passStart == NoPassStart) passStart = now;
    int64_t left = int64_t{timeout} - (now - passStart);
    if (left > 0) {
        timeout = static_cast<int32_t>(left);
        return true;
    }
    SetError(ErrorTimeout);
    return false;
}

bool TBlockSerial::GatherCounted(size_t length, int32_t timeout) {
    for (Pass pass = Pass::First;; pass = Pass::Later) {
        int64_t start = PassStart(interPacketTimeout_);
        if (!NextChunk(timeout, pass)) return false;
        if (lineBuffer_.size() >= length) return true;
        if (!BudgetLeft(timeout, start)) return false;
    }
}

int32_t TBlockSerial::ReadBufferTimed(void* buffer, int32_t length, int32_t timeout) {
    if (PortNotReady()) return 0;
    SetError(ErrorNone);
    size_t wanted = length > 0 ? static_cast<size_t>(length) : 0;
    GatherCounted(wanted, timeout);
    size_t got = std::min(wanted, lineBuffer_.size());
    std::memcpy(buffer, lineBuffer_.view().data(), got);
    lineBuffer_.consume(got);
    return static_cast<int32_t>(got);
}

std::string TBlockSerial::ReadText(int32_t length, int32_t timeout) {
    if (PortNotReady()) return {};
    SetError(ErrorNone);
    if (length <= 0) return {};
    // Memory grows with what arrives, never with what a length field promises;
    // an incomplete read leaves its bytes in LineBuffer for the next one.
    auto wanted = static_cast<size_t>(length);
    if (!GatherCounted(wanted, timeout)) return {};
    std::string text(lineBuffer_.view().substr(0, wanted));
    lineBuffer_.consume(wanted);
    return text;
}

uint8_t TBlockSerial::ReadByte(int32_t timeout) {
    if (PortNotReady()) return 0;
    SetError(ErrorNone);
    if (lineBuffer_.empty()) lineBuffer_.assign(ReadChunk(timeout));
    uint8_t value = 0;
    if (lastError_ == ErrorNone && !lineBuffer_.empty()) {
        value = static_cast<uint8_t>(lineBuffer_.view().front());
        lineBuffer_.consume(1);
    }
    RaiseIfError();
    return value;
}

std::string TBlockSerial::ReadUntil(int32_t timeout, const std::string& terminator) {
    if (PortNotReady()) return {};
    SetError(ErrorNone);
    if (terminator.empty()) return {};
    const bool convert = convertLineEnd_ && terminator == CrLf;

    // LineBuffer is the gathered data. Each pass searches only what the pass
    // before did not, so a long line costs in proportion to its length.
    LineEnd end;
    size_t searched = 0;
    for (Pass pass = Pass::First;; pass = Pass::Later) {
        int64_t start = PassStart(interPacketTimeout_);
        const size_t changes = lineBuffer_.changes();
        if (!NextChunk(timeout, pass)) break;
        // A status hook replaced LineBuffer during the read: search it anew.
        if (lineBuffer_.changes() != changes) searched = 0;
        if (!lineBuffer_.empty()) {
            if (convert) {
                if (dropNextLf_ && lineBuffer_.view().front() == '\n') lineBuffer_.consume(1);
                if (dropNextCr_ && !lineBuffer_.empty() && lineBuffer_.view().front() == '\r') lineBuffer_.consume(1);
                dropNextLf_ = false;
                dropNextCr_ = false;
                end = FindLineEnd(lineBuffer_.view(), searched);
                if (end.found() && end.length == 1) {
                    if (lineBuffer_.view()[end.position] == '\r') dropNextLf_ = true;
                    else dropNextCr_ = true;
                }
            } else {
                size_t overlap = terminator.size() - 1;
                size_t from = searched > overlap ? searched - overlap : 0;
                end = {lineBuffer_.view().find(terminator, from), terminator.size()};
            }
            searched = lineBuffer_.size();
        }
        // A found line is measured by its own length, whatever follows it;
        // without one, by all gathered data but a tail that may begin the line
        // end.
        if (end.found()) {
            if (LongerThanAllowed(end.position)) SetError(ErrorLineTooLong);
            break;
        }
        if (maxLineLength_ != 0 &&
            LongerThanAllowed(lineBuffer_.size() - OpenLineEnd(lineBuffer_.view(), terminator, convert))) {
            SetError(ErrorLineTooLong);
            break;
        }
        if (!BudgetLeft(timeout, start)) break;
    }

    // A found line leaves LineBuffer with its line end even when it is too
    // long, so that the next read goes on with the next line; with RaiseExcept
    // the exception reports it in its place.
    std::string line;
    if (end.found()) {
        if (lastError_ == ErrorNone || !raiseExcept_) line.assign(lineBuffer_.view().substr(0, end.position));
        lineBuffer_.consume(end.position + end.length);
    }
    RaiseIfError();
    return line;
}

bool TBlockSerial::LongerThanAllowed(size_t length) const {
    return maxLineLength_ != 0 && int64_t{maxLineLength_} < static_cast<int64_t>(length);
}

std::string TBlockSerial::ReadLine(int32_t timeout) {
    std::string line = ReadUntil(timeout, CrLf);
    if (lastError_ != ErrorNone) return {};
    return line;
}

}  // namespace tervane
