// Line assembly under any chunking: ReadUntil and ReadLine, with and without
// line-end conversion, with MaxLineLength, time-outs, signals, a hang-up and a
// status hook that throws. Whatever the input, each byte the device sent is
// handed out once and in order, goes with a line over the bound, or still
// waits in LineBuffer; the lines handed out are exactly the first lines of the
// whole stream, each one over the bound giving one ErrorLineTooLong instead.
#include <fuzzer/FuzzedDataProvider.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "MemoryDevice.h"
#include "Require.h"
#include "tervane/BlockSerial.h"

namespace tervane::fuzz {
namespace {

using test::MemoryDevice;

struct Line {
    size_t start;
    size_t length;
    size_t endLength;  // the terminator or line end after it
    size_t end() const { return start + length + endLength; }
};

// The lines of the whole stream, cut where the reading side must cut them.
// With conversion, CR LF and LF CR are one line end, a lone CR or LF another.
std::vector<Line> LinesOf(const std::string& stream, const std::string& terminator, bool convert) {
    std::vector<Line> lines;
    size_t start = 0;
    for (;;) {
        size_t at;
        size_t endLength = terminator.size();
        if (convert) {
            at = stream.find_first_of("\r\n", start);
            if (at == std::string::npos) break;
            char next = at + 1 < stream.size() ? stream[at + 1] : '\0';
            endLength = (next == '\r' || next == '\n') && next != stream[at] ? 2 : 1;
        } else {
            at = stream.find(terminator, start);
            if (at == std::string::npos) break;
        }
        lines.push_back({start, at - start, endLength});
        start = at + endLength;
    }
    return lines;
}

struct HookError {};

}  // namespace

void Run(FuzzedDataProvider& input) {
    const bool convertLineEnd = input.ConsumeBool();
    std::string terminator = "\r\n";
    if (input.ConsumeBool()) {
        std::string own = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<size_t>(1, 4));
        if (!own.empty()) terminator = own;
    }
    const bool convert = convertLineEnd && terminator == "\r\n";
    const int32_t maxLineLength = input.ConsumeBool() ? 0 : input.ConsumeIntegralInRange<int32_t>(-1, 64);
    const bool interPacketTimeout = input.ConsumeBool();
    const bool raiseExcept = input.ConsumeBool();
    const int hookMode = input.ConsumeIntegralInRange<int>(0, 2);  // none, watching, throwing
    const int32_t timeout = input.ConsumeIntegralInRange<int32_t>(0, 40);
    // A signal on every call would be a storm that never ends.
    const uint32_t interruptEvery = input.ConsumeBool() ? 0 : input.ConsumeIntegralInRange<uint32_t>(2, 5);
    const bool hangUp = input.ConsumeBool();
    const uint64_t readLineCalls = input.ConsumeIntegral<uint64_t>();  // bit n: call n is ReadLine

    sys::ScopedCalls guard;
    MemoryDevice device;
    device.interruptEvery(interruptEvery);
    TBlockSerial port;
    device.open(port);
    port.SetConvertLineEnd(convertLineEnd);
    port.SetMaxLineLength(maxLineLength);
    port.SetInterPacketTimeout(interPacketTimeout);
    port.SetRaiseExcept(raiseExcept);

    // Every read count reported is what that read brought.
    size_t reported = 0;
    int reports = 0;
    if (hookMode != 0) {
        port.SetOnStatus([&](TBlockSerial&, THookSerialReason reason, const std::string& value) {
            if (reason != HR_ReadCount) return;
            REQUIRE(value == std::to_string(device.delivered() - reported));
            reported = device.delivered();
            if (hookMode == 2 && ++reports % 2 == 0) throw HookError();
        });
    }

    int64_t at = 0;
    while (input.remaining_bytes() > 0) {
        at += input.ConsumeIntegralInRange<int64_t>(0, 60);
        device.arrive(at, input.ConsumeBytesAsString(input.ConsumeIntegralInRange<size_t>(1, 64)));
    }
    if (hangUp) device.hangUpAt(at + timeout);

    const std::string& stream = device.stream();
    const std::vector<Line> lines = LinesOf(stream, terminator, convert);
    // Line k starts where line k - 1 ended; past the last line end, the rest
    // of the stream is one more line, which never ends.
    auto startOf = [&](size_t k) {
        return k == 0 ? size_t{0} : k <= lines.size() ? lines[k - 1].end() : stream.size();
    };
    // The port stands at the start of line k: exactly, or one byte before it
    // when a CR LF or LF CR was cut between reads and its second half is still
    // awaited.
    auto standsAt = [&](size_t k, size_t offset) {
        if (offset == startOf(k)) return true;
        if (k == 0 || k > lines.size() || lines[k - 1].endLength != 2 || offset + 1 != startOf(k)) return false;
        return (port.DropNextLF() && stream[offset] == '\n') || (port.DropNextCR() && stream[offset] == '\r');
    };
    auto tooLong = [&](size_t length) {
        return maxLineLength != 0 && int64_t{maxLineLength} < static_cast<int64_t>(length);
    };

    size_t handedOut = 0;   // lines handed out or refused as too long
    bool dropping = false;  // the last of them, refused, is still arriving
    int quietCalls = 0;
    const size_t callLimit = 8 + 4 * stream.size();
    size_t call = 0;
    for (; call < callLimit && quietCalls < 2; ++call) {
        const size_t before = device.delivered() - port.LineBuffer().size();
        const size_t deliveredBefore = device.delivered();
        const bool readLine = terminator == "\r\n" && (readLineCalls >> (call % 64) & 1) != 0;
        std::string line;
        bool raised = false;
        bool hookRaised = false;
        try {
            line = readLine ? port.ReadLine(timeout) : port.ReadUntil(timeout, terminator);
        } catch (const ETervaneError& error) {
            raised = true;
            REQUIRE(raiseExcept && error.ErrorNumber == port.LastError());
        } catch (const HookError&) {
            raised = hookRaised = true;
        }
        const int32_t error = port.LastError();

        // Nothing lost, doubled or reordered: LineBuffer is the stream right
        // after what was handed out or dropped, up to what the device delivered.
        const std::string buffer = port.LineBuffer();
        REQUIRE(buffer.size() <= device.delivered());
        const size_t after = device.delivered() - buffer.size();
        REQUIRE(stream.compare(after, buffer.size(), buffer) == 0);
        REQUIRE(!(port.DropNextLF() && port.DropNextCR()));

        if (error == ErrorLineTooLong) {
            // One result for a line over the bound, never the line: from the
            // call that finds its line end, or earlier, once what came of it,
            // its line end not yet complete, is already longer. All of it goes.
            REQUIRE(line.empty() && raised == raiseExcept && !hookRaised);
            REQUIRE(buffer.empty() || standsAt(handedOut + 1, after));
            const size_t start = startOf(handedOut);
            const bool complete = handedOut < lines.size() && lines[handedOut].end() <= device.delivered();
            if (complete) {
                REQUIRE(tooLong(lines[handedOut].length));
            } else {
                const size_t soFar =
                    std::min(device.delivered() - start, handedOut < lines.size() ? lines[handedOut].length : SIZE_MAX);
                REQUIRE(tooLong(soFar));
            }
            ++handedOut;
            dropping = !standsAt(handedOut, after);
        } else if (error == ErrorNone && !raised) {
            // The next line, of at most the bound, and the port after its line end.
            REQUIRE(handedOut < lines.size());
            const Line& expected = lines[handedOut];
            REQUIRE(!tooLong(expected.length));
            REQUIRE(line == stream.substr(expected.start, expected.length));
            ++handedOut;
            REQUIRE(standsAt(handedOut, after));
            dropping = false;
        } else {
            // Nothing handed out; a line being dropped has gone as far as it came.
            REQUIRE(line.empty());
            if (dropping && standsAt(handedOut, after)) dropping = false;
            if (dropping) REQUIRE(buffer.empty() && after >= startOf(handedOut - 1) && after < startOf(handedOut));
            else REQUIRE(standsAt(handedOut, after));
        }
        // A time-out or a hang-up comes only when nothing more was pending and
        // no complete line had been read.
        if (interPacketTimeout && !hookRaised && (error == ErrorTimeout || error == EIO)) {
            REQUIRE(device.pending() == 0);
            if (handedOut < lines.size()) {
                const Line& next = lines[handedOut];
                REQUIRE(next.start + next.length + (convert ? 1 : terminator.size()) > device.delivered());
            }
        }

        if (after == before && device.delivered() == deliveredBefore && !device.skipToNextArrival()) ++quietCalls;
        else quietCalls = 0;
    }
    // Every run comes to rest; with no bound on the line, every line is out,
    // unless a budget of 0 ms for the whole call leaves no time to read on.
    REQUIRE(quietCalls >= 2);
    if (maxLineLength == 0 && (interPacketTimeout || timeout > 0)) REQUIRE(handedOut == lines.size());
}

}  // namespace tervane::fuzz
