// Length-prefixed integers, blocks and streams.
//
// On the line an integer is four bytes, least significant first; a block or
// stream is such an integer holding its byte count, then the bytes. The
// swapped variant carries the count most significant byte first.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "tervane/BlockSerial.h"
#include "tervane/Stream.h"

namespace tervane {
namespace {

// Streams move in pieces of this size so that one piece at a time is held.
constexpr int32_t PieceSize = 8192;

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
    const std::string bytes = ReadText(4, timeout);
    if (lastError_ != ErrorNone || bytes.size() != 4) return 0;
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[static_cast<size_t>(i)]);
    return static_cast<int32_t>(value);
}

std::string TBlockSerial::ReadBlock(int32_t timeout) {
    const int32_t length = ReadInt32(timeout);
    if (lastError_ != ErrorNone || length <= 0) return {};
    return ReadText(length, timeout);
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
