// Length-prefixed integers, blocks and streams.
//
// On the line an integer is four bytes, least significant first; a block or
// stream is such an integer holding its byte count, then the bytes. The
// swapped variant carries the count most significant byte first.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "tervane/BlockSerial.h"
#include "tervane/Stream.h"

namespace tervane {
namespace {

// Streams move in pieces of this size so that one piece at a time is held.
constexpr int32_t PieceSize = 8192;
// An integer or length field.
constexpr size_t FieldSize = 4;

// The field at the front of bytes.
int32_t FieldValue(std::string_view bytes) {
    uint32_t value = 0;
    for (size_t i = FieldSize; i-- > 0;) value = value << 8 | static_cast<uint8_t>(bytes[i]);
    return static_cast<int32_t>(value);
}

// The bytes from the position to the end as the signed 32-bit length field
// carries them, or nothing (with ErrorBadParameter recorded) when that count
// does not fit the field: a cut count would desynchronise the peer.
std::optional<int32_t> RemainingLength(TBlockSerial& port, const TStream& stream) {
    const int64_t remaining = stream.Size() - stream.Position();
    if (remaining > std::numeric_limits<int32_t>::max() || remaining < std::numeric_limits<int32_t>::min()) {
        port.RaiseError(ErrorBadParameter);
        return std::nullopt;
    }
    return static_cast<int32_t>(remaining);
}

}  // namespace

void TBlockSerial::WriteInt32(int32_t value) {
    const auto bits = static_cast<uint32_t>(value);
    const char bytes[4] = {static_cast<char>(bits), static_cast<char>(bits >> 8), static_cast<char>(bits >> 16),
                           static_cast<char>(bits >> 24)};
    WriteBuffer(bytes, 4);
}

void TBlockSerial::WriteBlock(const std::string& text) {
    // The length field holds a signed 32-bit count; a longer block is not sent at all.
    if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        RaiseError(ErrorBadParameter);
        return;
    }
    WriteInt32(static_cast<int32_t>(text.size()));
    WriteText(text);
}

void TBlockSerial::WriteStreamRaw(TStream& stream) {
    const std::optional<int32_t> count = RemainingLength(*this, stream);
    if (!count) return;
    std::string piece;
    int32_t sent = 0;
    while (sent < *count) {
        const int32_t want = std::min(*count - sent, PieceSize);
        piece.resize(static_cast<size_t>(want));
        const int32_t got = stream.Read(piece.data(), want);
        if (got <= 0) break;
        piece.resize(static_cast<size_t>(got));
        WriteText(piece);
        sent += got;
    }
}

void TBlockSerial::WriteStream(TStream& stream) {
    const std::optional<int32_t> count = RemainingLength(*this, stream);
    if (!count) return;
    WriteInt32(*count);
    WriteStreamRaw(stream);
}

void TBlockSerial::WriteStreamSwapped(TStream& stream) {
    const std::optional<int32_t> count = RemainingLength(*this, stream);
    if (!count) return;
    WriteInt32(SwapBytes32(*count));
    WriteStreamRaw(stream);
}

int32_t TBlockSerial::ReadInt32(int32_t timeout) {
    // ReadText takes nothing until all four bytes are here.
    const std::string bytes = ReadText(FieldSize, timeout);
    if (lastError_ != ErrorNone || bytes.size() != FieldSize) return 0;
    return FieldValue(bytes);
}

std::string TBlockSerial::ReadBlock(int32_t timeout) {
    if (NotReady()) return {};
    SetError(ErrorNone);
    // Nothing is taken until the whole block is here: a block late for this
    // call stays in LineBuffer, length field and all, and the next call reads
    // it whole instead of taking its bytes for a length field.
    if (!GatherCounted(FieldSize, timeout)) return {};
    const int32_t length = FieldValue(lineBuffer_.view());
    if (length < 0) {
        // No block is that long. The field goes, so that the next read moves on.
        lineBuffer_.consume(FieldSize);
        RaiseError(ErrorBadParameter);
        return {};
    }
    const size_t frame = FieldSize + static_cast<size_t>(length);
    if (!GatherCounted(frame, timeout)) return {};
    std::string block(lineBuffer_.view().substr(FieldSize, static_cast<size_t>(length)));
    lineBuffer_.consume(frame);
    return block;
}

void TBlockSerial::ReadStreamRaw(TStream& stream, int32_t timeout) {
    // Ends only when a chunk read fails, normally by the time-out once the line is quiet.
    for (;;) {
        const std::string chunk = ReadChunk(timeout);
        if (lastError_ != ErrorNone) return;
        WriteStringToStream(stream, chunk);
    }
}

void TBlockSerial::ReadStreamSized(TStream& stream, int32_t timeout, int32_t size) {
    const int32_t pieces = size / PieceSize;
    const int32_t rest = size % PieceSize;
    for (int32_t i = 0; i < pieces; ++i) {
        const std::string piece = ReadText(PieceSize, timeout);
        if (lastError_ != ErrorNone) return;
        WriteStringToStream(stream, piece);
    }
    if (rest > 0) {
        const std::string piece = ReadText(rest, timeout);
        if (lastError_ == ErrorNone) WriteStringToStream(stream, piece);
    }
}

void TBlockSerial::ReadStream(TStream& stream, int32_t timeout) {
    const int32_t size = ReadInt32(timeout);
    if (lastError_ == ErrorNone) ReadStreamSized(stream, timeout, size);
}

void TBlockSerial::ReadStreamSwapped(TStream& stream, int32_t timeout) {
    const int32_t size = SwapBytes32(ReadInt32(timeout));
    if (lastError_ == ErrorNone) ReadStreamSized(stream, timeout, size);
}

int32_t SwapBytes32(int32_t value) {
    const auto bits = static_cast<uint32_t>(value);
    return static_cast<int32_t>(bits << 24 | (bits & 0xFF00u) << 8 | (bits >> 8 & 0xFF00u) | bits >> 24);
}

void WriteStringToStream(TStream& stream, const std::string& text) {
    stream.Write(text.data(), static_cast<int32_t>(text.size()));
}

}  // namespace tervane
