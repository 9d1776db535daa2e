// The framed readers on any bytes, hostile length fields included, mixed with
// the counted and chunk reads they are built on. After every read, what was
// handed out plus LineBuffer is exactly the stream up to what the device
// delivered, each result holds the bytes its length field announced, a read
// gives up only when the bytes it needs have not arrived, and a block read
// that gives up takes nothing, so that a later one reads the whole block.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "MemoryDevice.h"
#include "Require.h"
#include "tervane/BlockSerial.h"
#include "tervane/Stream.h"

namespace tervane::fuzz {
namespace {

using test::MemoryDevice;

constexpr int32_t PieceSize = 8192;

enum Operation {
    OpInt32,
    OpBlock,
    OpStream,
    OpStreamSwapped,
    OpStreamSized,
    OpText,
    OpBufferTimed,
    OpByte,
    OpChunk,
    OpStreamRaw,
    OpLast = OpStreamRaw,
};

// The four bytes at offset as a length field, least or most significant first.
int32_t FieldAt(const std::string& stream, size_t offset, bool swapped) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        auto byte = static_cast<uint8_t>(stream[offset + static_cast<size_t>(swapped ? i : 3 - i)]);
        value = value << 8 | byte;
    }
    return static_cast<int32_t>(value);
}

class Checker {
public:
    Checker(MemoryDevice& device, TBlockSerial& port, bool interPacketTimeout)
        : device_(device), port_(port), interPacketTimeout_(interPacketTimeout) {}

    // Bytes of the stream taken out of the port so far.
    size_t offset() const { return device_.delivered() - port_.LineBuffer().size(); }

    // Runs one read; false when it raised.
    bool attempt(const std::function<void()>& read) {
        try {
            read();
            return true;
        } catch (const ETervaneError& error) {
            REQUIRE(port_.RaiseExcept() && error.ErrorNumber == port_.LastError());
            return false;
        }
    }

    // LineBuffer continues the stream right where the handed-out bytes end.
    void checkBuffer() const {
        const std::string buffer = port_.LineBuffer();
        REQUIRE(buffer.size() <= device_.delivered());
        REQUIRE(device_.stream().compare(offset(), buffer.size(), buffer) == 0);
        const int32_t error = port_.LastError();
        // ErrorBadParameter: a block's negative length field, which a sized
        // read with nothing to read leaves as it finds it.
        REQUIRE(error == ErrorNone || error == ErrorTimeout || error == EIO || error == ErrorBadParameter);
    }

    // A read that failed while it needed `needed` bytes from `from` on: with a
    // time-out per gap, that is only when they had not all arrived.
    void gaveUp(size_t from, int64_t needed) const {
        REQUIRE(port_.LastError() != ErrorNone);
        if (!interPacketTimeout_) return;
        REQUIRE(device_.pending() == 0);
        REQUIRE(int64_t(device_.delivered() - from) < needed);
    }

private:
    MemoryDevice& device_;
    TBlockSerial& port_;
    bool interPacketTimeout_;
};

}  // namespace

void Run(FuzzedDataProvider& input) {
    const bool interPacketTimeout = input.ConsumeBool();
    const bool raiseExcept = input.ConsumeBool();
    const int32_t timeout = input.ConsumeIntegralInRange<int32_t>(0, 40);
    // A signal on every call would be a storm that never ends.
    const uint32_t interruptEvery = input.ConsumeBool() ? 0 : input.ConsumeIntegralInRange<uint32_t>(2, 5);
    const bool hangUp = input.ConsumeBool();
    const int32_t bandwidth = input.ConsumeBool() ? 0 : input.ConsumeIntegralInRange<int32_t>(1, 1 << 20);
    struct Step {
        Operation op;
        int32_t argument;
    };
    std::vector<Step> steps(input.ConsumeIntegralInRange<size_t>(1, 12));
    for (Step& step : steps) {
        step.op = static_cast<Operation>(input.ConsumeIntegralInRange<int>(0, OpLast));
        step.argument =
            input.ConsumeBool() ? input.ConsumeIntegralInRange<int32_t>(-2, 100) : input.ConsumeIntegral<int32_t>();
    }

    sys::ScopedCalls guard;
    MemoryDevice device;
    device.interruptEvery(interruptEvery);
    TBlockSerial port;
    device.open(port);
    port.SetInterPacketTimeout(interPacketTimeout);
    port.SetRaiseExcept(raiseExcept);
    port.SetBandwidthLimit(bandwidth);

    int64_t at = 0;
    while (input.remaining_bytes() > 0) {
        at += input.ConsumeIntegralInRange<int64_t>(0, 60);
        device.arrive(at, input.ConsumeBytesAsString(input.ConsumeIntegralInRange<size_t>(1, 300)));
    }
    if (hangUp) device.hangUpAt(at + timeout);
    const std::string& stream = device.stream();

    Checker check(device, port, interPacketTimeout);
    for (const Step& step : steps) {
        const size_t before = check.offset();
        bool ok = false;
        switch (step.op) {
            case OpInt32: {
                int32_t value = 0;
                ok = check.attempt([&] { value = port.ReadInt32(timeout); }) && port.LastError() == ErrorNone;
                check.checkBuffer();
                if (ok) {
                    REQUIRE(check.offset() == before + 4 && value == FieldAt(stream, before, false));
                } else {
                    REQUIRE(check.offset() == before && value == 0);
                    check.gaveUp(before, 4);
                }
                break;
            }
            case OpBlock: {
                std::string block;
                ok = check.attempt([&] { block = port.ReadBlock(timeout); }) && port.LastError() == ErrorNone;
                check.checkBuffer();
                const size_t after = check.offset();
                if (after == before) {
                    // Nothing is taken before the whole block has come, length field included.
                    REQUIRE(!ok && block.empty());
                    const bool fieldCame = device.delivered() - before >= 4;
                    check.gaveUp(before, fieldCame ? 4 + int64_t{FieldAt(stream, before, false)} : 4);
                    break;
                }
                const int32_t length = FieldAt(stream, before, false);
                if (length < 0) {
                    // A negative length is refused, and only its field taken.
                    REQUIRE(!ok && port.LastError() == ErrorBadParameter);
                    REQUIRE(block.empty() && after == before + 4);
                    break;
                }
                REQUIRE(ok && after == before + 4 + size_t(length));
                REQUIRE(block == stream.substr(before + 4, size_t(length)));
                break;
            }
            case OpStream:
            case OpStreamSwapped:
            case OpStreamSized: {
                TMemoryStream target;
                const bool sized = step.op == OpStreamSized;
                ok = check.attempt([&] {
                    if (step.op == OpStream) port.ReadStream(target, timeout);
                    if (step.op == OpStreamSwapped) port.ReadStreamSwapped(target, timeout);
                    if (sized) port.ReadStreamSized(target, timeout, step.argument);
                }) && port.LastError() == ErrorNone;
                check.checkBuffer();
                const size_t after = check.offset();
                const size_t field = sized ? 0 : 4;
                if (!sized && after == before) {
                    REQUIRE(!ok && target.Size() == 0);
                    check.gaveUp(before, 4);
                    break;
                }
                const int32_t size = sized ? step.argument : FieldAt(stream, before, step.op == OpStreamSwapped);
                const std::string& got = target.Data();
                REQUIRE(after == before + field + got.size());
                REQUIRE(stream.compare(before + field, got.size(), got) == 0);
                if (size <= 0) {
                    // Nothing to read: a sized read leaves LastError as it found it.
                    REQUIRE(got.empty());
                    ok = true;
                } else if (ok) {
                    REQUIRE(got.size() == size_t(size));
                } else {
                    // Whole pieces arrived before the one that failed.
                    REQUIRE(got.size() % PieceSize == 0 && got.size() < size_t(size));
                    check.gaveUp(after, std::min<int64_t>(PieceSize, size - int64_t(got.size())));
                }
                break;
            }
            case OpText: {
                std::string text;
                ok = check.attempt([&] { text = port.ReadText(step.argument, timeout); }) &&
                     port.LastError() == ErrorNone;
                check.checkBuffer();
                const size_t length = size_t(std::max(step.argument, 0));
                if (ok) {
                    REQUIRE(check.offset() == before + length && text == stream.substr(before, length));
                } else {
                    REQUIRE(check.offset() == before && text.empty());
                    check.gaveUp(before, length);
                }
                break;
            }
            case OpBufferTimed: {
                // Exactly as large as asked, so a write past it is caught.
                const int32_t length = std::clamp(step.argument, 0, 100);
                auto buffer = std::make_unique<char[]>(size_t(length));
                int32_t got = -1;
                ok = check.attempt([&] { got = port.ReadBufferTimed(buffer.get(), length, timeout); });
                check.checkBuffer();
                if (!ok) {
                    REQUIRE(check.offset() == before);
                    check.gaveUp(before, std::max(length, 1));
                    break;
                }
                REQUIRE(got >= 0 && got <= length);
                REQUIRE(check.offset() == before + size_t(got));
                REQUIRE(stream.compare(before, size_t(got), buffer.get(), size_t(got)) == 0);
                if (port.LastError() == ErrorNone) REQUIRE(got == length);
                else check.gaveUp(before, std::max(length, 1));
                ok = port.LastError() == ErrorNone;
                break;
            }
            case OpByte: {
                uint8_t value = 0;
                ok = check.attempt([&] { value = port.ReadByte(timeout); }) && port.LastError() == ErrorNone;
                check.checkBuffer();
                if (ok) {
                    REQUIRE(check.offset() == before + 1 && value == uint8_t(stream[before]));
                } else {
                    REQUIRE(check.offset() == before && value == 0);
                    check.gaveUp(before, 1);
                }
                break;
            }
            case OpChunk: {
                std::string chunk;
                ok = check.attempt([&] { chunk = port.ReadChunk(timeout); }) && port.LastError() == ErrorNone;
                check.checkBuffer();
                REQUIRE(check.offset() == before + chunk.size());
                REQUIRE(stream.compare(before, chunk.size(), chunk) == 0);
                REQUIRE(ok != chunk.empty());
                if (!ok) check.gaveUp(before, 1);
                break;
            }
            case OpStreamRaw: {
                TMemoryStream target;
                check.attempt([&] { port.ReadStreamRaw(target, timeout); });
                check.checkBuffer();
                // It ends only when the line has gone quiet, with all it took in the stream.
                REQUIRE(check.offset() == before + target.Data().size());
                REQUIRE(stream.compare(before, target.Data().size(), target.Data()) == 0);
                check.gaveUp(check.offset(), 1);
                break;
            }
        }
        // A caller that got nothing comes back later.
        if (!ok) device.skipToNextArrival();
    }
}

}  // namespace tervane::fuzz
