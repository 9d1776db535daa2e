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

#include "LineEnd.h"
#include "Sys.h"
#include "Transport.h"
#include "tervane/BlockSerial.h"

namespace tervane {
namespace {

// The start of a pass, which only a budget for the whole operation needs: with
// the time-out per chunk the clock is not read, so a read served from
// LineBuffer makes no call at all. Nor is it for a first pass that works on
// what LineBuffer holds: that pass does not wait and counts as taking no time.
constexpr int64_t NoPassStart = INT64_MIN;
int64_t PassStart(bool untimed) { return untimed ? NoPassStart : sys::calls().monotonicMs(); }

const std::string CrLf = "\r\n";

// The bytes at the end of data that may be the first part of a terminator
// still arriving. Conversion finds every CR and LF, so it leaves none open.
size_t OpenLineEnd(std::string_view data, std::string_view terminator, bool convert) {
    if (convert) return 0;
    for (size_t n = std::min(data.size(), terminator.size() - 1); n > 0; --n)
        if (data.ends_with(terminator.substr(0, n))) return n;
    return 0;
}

// A line end of one byte with nothing after it yet: the first half of a pair, perhaps.
bool EndsLone(std::string_view data, LineEnd end) { return end.length == 1 && end.position + 1 == data.size(); }

// The first line end in data that an earlier pass, which looked at the first
// `searched` bytes, did not find: under conversion any CR or LF, else
// terminator. Its first byte is looked for with memchr, only where the whole
// terminator still fits, and the few after it compared in place: a general
// substring search costs more than the line it finds. Inlined into both of
// its callers, as it runs once a line.
[[gnu::always_inline]] inline LineEnd ScanLineEnd(std::string_view data, std::string_view terminator, bool convert,
                                                  size_t searched) {
    if (convert) return FindLineEnd(data, searched);
    const size_t length = terminator.size();
    if (data.size() < length) return {};
    // The terminator may have begun in the bytes searched before.
    size_t at = searched >= length ? searched - (length - 1) : 0;
    const size_t starts = data.size() - length + 1;  // where it may begin
    while (at < starts) {
        const void* hit = std::memchr(data.data() + at, terminator.front(), starts - at);
        if (hit == nullptr) break;
        at = static_cast<size_t>(static_cast<const char*>(hit) - data.data());
        size_t same = 1;
        while (same < length && data[at + same] == terminator[same]) ++same;
        if (same == length) return {at, length};
        ++at;
    }
    return {};
}

// Where terminator ends in fresh, given that the last `matched` bytes before
// fresh are its first ones: the count of bytes of fresh up to and including
// it, or npos with `matched` become the terminator's first bytes that end
// fresh. A terminator split across reads is found this way without keeping
// the bytes before it.
size_t TerminatorEnd(std::string_view terminator, size_t& matched, std::string_view fresh) {
    const size_t length = terminator.size(), total = matched + fresh.size();
    auto byteAt = [&](size_t i) { return i < matched ? terminator[i] : fresh[i - matched]; };
    auto beginsAt = [&](size_t from, size_t count) {
        for (size_t i = 0; i < count; ++i)
            if (byteAt(from + i) != terminator[i]) return false;
        return true;
    };
    for (size_t from = 0; from < matched && from + length <= total; ++from)
        if (beginsAt(from, length)) return from + length - matched;
    if (size_t at = fresh.find(terminator); at != std::string_view::npos) return at + length;
    size_t open = std::min(length - 1, total);
    while (open > 0 && !beginsAt(total - open, open)) --open;
    matched = open;
    return std::string_view::npos;
}

}  // namespace

int32_t TBlockSerial::ReadBuffer(void* buffer, int32_t count) {
    if (NotReady()) return 0;
    if (count < 0) {
        RaiseError(ErrorBadParameter);
        return 0;
    }
    Throttle(count, receiving_);
    if (CancelledHoldingBack()) return -1;
    const auto result = static_cast<int32_t>(
        sys::RetryOnSignal([&] { return Link().read(handle_, buffer, static_cast<size_t>(count)); }));
    // Known to a chunk read before anything below can raise, so that what
    // arrived is kept when the status hook throws.
    readResult_ = result;
    CheckResult(result);
    RaiseIfError();
    // Without a listener the report would do nothing: its text is not built.
    if (!OnlyOwnCodeRuns()) NotifyStatus(HR_ReadCount, std::to_string(result));
    return result;
}

int32_t TBlockSerial::InputCount() {
    int count = 0;
    CheckResult(Link().inputPending(handle_, &count));
    if (lastError_ != ErrorNone) count = 0;
    RaiseIfError();
    return count;
}

int32_t TBlockSerial::InputCountBuffered() {
    return lineBuffer_.empty() ? InputCount() : static_cast<int32_t>(lineBuffer_.size());
}

bool TBlockSerial::WaitReadableBuffered(int32_t timeout) { return !lineBuffer_.empty() || WaitReadable(timeout); }

void TBlockSerial::ForgetLineState() {
    dropping_ = false;
    dropMatched_ = 0;
    dropNextLf_ = false;
    dropNextCr_ = false;
}

void TBlockSerial::AwaitOtherHalf(char first) { (first == '\r' ? dropNextLf_ : dropNextCr_) = true; }

size_t TBlockSerial::SkipDropped(std::string_view fresh) {
    size_t skip = 0;
    if (dropping_) {
        if (dropAnyLineEnd_) {
            LineEnd end = FindLineEnd(fresh);
            if (!end.found()) return fresh.size();
            if (EndsLone(fresh, end)) AwaitOtherHalf(fresh.back());
            skip = end.position + end.length;
        } else {
            skip = TerminatorEnd(dropTerminator_, dropMatched_, fresh);
            if (skip == std::string_view::npos) return fresh.size();
        }
        dropping_ = false;
    }
    if ((dropNextLf_ || dropNextCr_) && skip < fresh.size()) {
        if (fresh[skip] == (dropNextLf_ ? '\n' : '\r')) ++skip;
        dropNextLf_ = false;
        dropNextCr_ = false;
    }
    return skip;
}

bool TBlockSerial::ReceiveChunk(int32_t timeout, bool waitFirst) {
    // Only what is pending is read, so the read never waits for bytes that have
    // not arrived. A read that waits first asks for the count once, after the wait.
    // A reader that found nothing pending is ahead of the device, and likely
    // stays so: its next receives wait first, as many as the run allows.
    if (!waitFirst && aheadLeft_ > 0 && OnlyOwnCodeRuns()) {
        --aheadLeft_;
        waitFirst = true;
    }
    int32_t pending = 0;
    if (!waitFirst) {
        pending = InputCount();
        // A failing count means the device is gone (EIO once an adapter is
        // pulled): that is reported as it is, not waited out as a time-out.
        if (lastError_ != ErrorNone) return false;
        // Nothing pending starts a run of receives that wait first, twice as
        // long as the last; bytes pending end the runs.
        aheadRun_ = pending > 0 ? 0 : std::clamp(2 * aheadRun_, 1, MaxAheadRun);
        aheadLeft_ = aheadRun_;
    }
    receiveWaited_ = pending <= 0;
    if (pending <= 0) {
        if (!WaitReadable(timeout)) {
            // A device that hung up during the wait says so; any other failed
            // wait counts as a time-out.
            if (lastError_ != EIO && lastError_ != ECANCELED) SetError(ErrorTimeout);
            return false;
        }
        pending = InputCount();
        if (lastError_ != ErrorNone) return false;
        if (pending == 0) {
            SetError(ErrorTimeout);
            return false;
        }
    }
    const auto room = static_cast<size_t>(pending);
    auto kept = [pending](int32_t got) { return static_cast<size_t>(std::clamp(got, 0, pending)); };
    readResult_ = 0;
    // A read into an empty LineBuffer, where nothing but this read can touch
    // it, fills LineBuffer's storage in place. A status hook may replace
    // LineBuffer before the read (HR_Wait) or after it (HR_ReadCount), and a
    // subclass may do the same in its overrides: the read then goes to a
    // buffer of its own, appended to whatever LineBuffer is afterwards. So
    // does a read that adds to gathered data, which measured faster than
    // reading into the tail of a long line. Either way what arrived is kept on
    // every way out, so an exception from a hook loses nothing. Bytes of a
    // line being dropped, or the second half of a line end handed out, are
    // taken off what arrived before it is kept; a hook that set LineBuffer
    // during the read has ended both.
    if (ReadsInPlace()) {
        char* into = lineBuffer_.reserve(room);
        auto keepInPlace = [&](int32_t got) {
            lineBuffer_.commit(room, kept(got));
            if (dropping_ || dropNextLf_ || dropNextCr_) lineBuffer_.consume(SkipDropped(lineBuffer_.view()));
        };
        int32_t got;
        try {
            got = ReadBuffer(into, pending);
        } catch (...) {
            keepInPlace(readResult_);
            throw;
        }
        keepInPlace(got);
        return got > 0;
    }
    auto received = std::make_unique_for_overwrite<char[]>(room);
    auto keep = [&](int32_t got) {
        std::string_view fresh(received.get(), kept(got));
        if (dropping_ || dropNextLf_ || dropNextCr_) fresh.remove_prefix(SkipDropped(fresh));
        lineBuffer_.append(fresh);
    };
    int32_t got;
    try {
        got = ReadBuffer(received.get(), pending);
    } catch (...) {
        keep(readResult_);
        throw;
    }
    keep(got);
    return got > 0;
}

std::string TBlockSerial::ReadChunk(int32_t timeout) {
    if (NotReady()) return {};
    SetError(ErrorNone);
    // Bytes that went with a line being dropped make no chunk: the read waits on for what follows them.
    while (lineBuffer_.empty() && ReceiveChunk(timeout, false)) {
    }
    std::string chunk = lineBuffer_.take();
    RaiseIfError();
    return chunk;
}

int32_t TBlockSerial::ReadSome(char* buffer, int32_t count, int32_t timeout) {
    if (NotReady()) return 0;
    SetError(ErrorNone);
    while (lineBuffer_.empty() && ReceiveChunk(timeout, false)) {
    }
    const size_t got = std::min(static_cast<size_t>(std::max(count, 0)), lineBuffer_.size());
    if (got > 0) std::memcpy(buffer, lineBuffer_.view().data(), got);
    lineBuffer_.consume(got);
    RaiseIfError();
    return static_cast<int32_t>(got);
}

bool TBlockSerial::ReceiveNextChunk(int32_t timeout, Pass pass) {
    if (NotReady()) return false;
    SetError(ErrorNone);
    // A gathering read whose last pass waited is ahead of the device: the count
    // before this pass's wait would find nothing. Not where a hook or a subclass
    // may watch the steps: for them the count always comes first.
    ReceiveChunk(timeout, pass == Pass::Later && receiveWaited_ && OnlyOwnCodeRuns());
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
        int64_t start = PassStart(interPacketTimeout_ || (pass == Pass::First && !lineBuffer_.empty()));
        if (!NextChunk(timeout, pass)) return false;
        if (lineBuffer_.size() >= length) return true;
        if (!BudgetLeft(timeout, start)) return false;
    }
}

int32_t TBlockSerial::ReadBufferTimed(void* buffer, int32_t length, int32_t timeout) {
    if (NotReady()) return 0;
    SetError(ErrorNone);
    size_t wanted = length > 0 ? static_cast<size_t>(length) : 0;
    GatherCounted(wanted, timeout);
    size_t got = std::min(wanted, lineBuffer_.size());
    // An empty LineBuffer may have no storage at all: no copy from a null pointer.
    if (got > 0) std::memcpy(buffer, lineBuffer_.view().data(), got);
    lineBuffer_.consume(got);
    return static_cast<int32_t>(got);
}

std::string TBlockSerial::ReadText(int32_t length, int32_t timeout) {
    if (NotReady()) return {};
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
    if (NotReady()) return 0;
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

LineEnd TBlockSerial::GatherLineEnd(int32_t timeout, std::string_view terminator, bool convert,
                                    std::string_view& data) {
    // LineBuffer is the gathered data, already searched as data. Each pass
    // searches only what the pass before did not, so a long line costs in
    // proportion to its length.
    LineEnd end;
    size_t searched = data.size();
    for (Pass pass = Pass::First;; pass = Pass::Later) {
        int64_t start = PassStart(interPacketTimeout_ || (pass == Pass::First && !lineBuffer_.empty()));
        const size_t changes = lineBuffer_.changes();
        if (!NextChunk(timeout, pass)) break;
        // A status hook replaced LineBuffer during the read: search it anew.
        if (lineBuffer_.changes() != changes) searched = 0;
        data = lineBuffer_.view();
        end = ScanLineEnd(data, terminator, convert, searched);
        searched = data.size();
        if (end.found()) break;
        // Without a line end, the line so far is all gathered data but a tail
        // that may begin the line end. Once that is too long the line is
        // dropped, what came of it now and the rest as it arrives, so that the
        // next read goes on with the next line.
        if (maxLineLength_ != 0 && !data.empty()) {
            const size_t open = OpenLineEnd(data, terminator, convert);
            if (LongerThanAllowed(data.size() - open)) {
                SetError(ErrorLineTooLong);
                dropping_ = true;
                dropAnyLineEnd_ = convert;
                if (!convert) dropTerminator_ = terminator;
                dropMatched_ = open;
                lineBuffer_.consume(data.size());
                break;
            }
        }
        if (!BudgetLeft(timeout, start)) break;
    }
    return end;
}

std::string TBlockSerial::ReadUntil(int32_t timeout, const std::string& terminator) {
    if (NotReady()) return {};
    SetError(ErrorNone);
    if (terminator.empty()) return {};
    const bool convert = convertLineEnd_ && terminator == CrLf;

    // Most lines of a burst are in LineBuffer already: found there, they take
    // none of the gathering passes.
    std::string_view data = lineBuffer_.view();
    LineEnd end = ScanLineEnd(data, terminator, convert, 0);
    if (!end.found()) end = GatherLineEnd(timeout, terminator, convert, data);

    // A found line leaves LineBuffer with its line end; one too long is not
    // handed out, and with RaiseExcept the exception reports it.
    // The line is made at its size in one step: assigning to a string grows it.
    const bool tooLong = end.found() && LongerThanAllowed(end.position);
    std::string line(data.data(), end.found() && !tooLong ? end.position : 0);
    if (end.found()) {
        if (tooLong) SetError(ErrorLineTooLong);
        if (convert && EndsLone(data, end)) AwaitOtherHalf(data.back());
        lineBuffer_.consume(end.position + end.length);
    }
    RaiseIfError();
    return line;
}

std::string TBlockSerial::ReadLine(int32_t timeout) {
    std::string line = ReadUntil(timeout, CrLf);
    if (lastError_ != ErrorNone) line.clear();
    return line;
}

}  // namespace tervane
