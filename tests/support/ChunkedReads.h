// Line assembly as its rules have it, written without the port's code, and a
// player that runs one script of reads over a stream cut into chunks on the
// in-memory device. The chunking test and its fuzz target compare the two,
// and the plays of one script over every chunking with each other.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MemoryDevice.h"
#include "Sys.h"
#include "tervane/BlockSerial.h"

namespace tervane::test {

struct ScriptRead {
    enum Kind : uint8_t { Line, Until, Text, Byte, Chunk };
    Kind kind;
    std::string terminator;  // of Until
    int32_t length = 0;      // of Text
};

// What one read of a script handed out; time-outs are not results.
struct ReadResult {
    size_t read;  // its place in the script
    std::string bytes;
    int32_t error;
    bool operator==(const ReadResult&) const = default;
};

// The rules, applied to the whole stream at once. A line is the bytes before
// its terminator; with conversion (ConvertLineEnd and the terminator CR LF)
// CR LF, LF CR, a lone CR and a lone LF each end one, a pair being one line
// end wherever the stream was cut. A line longer than MaxLineLength (0: no
// bound, negative: every line is longer) gives "" with ErrorLineTooLong and
// goes with its line end, also one whose line end never comes, once what came
// of it, less a tail that may begin the terminator, is longer. Counted reads
// take the next bytes.
class LineRules {
public:
    LineRules(std::string stream, bool convert, int32_t maxLineLength)
        : stream_(std::move(stream)), convert_(convert), max_(maxLineLength) {}

    // The result of a read other than Chunk, or nothing when the stream holds
    // too little for it: the port then waits in vain.
    std::optional<ReadResult> expect(size_t place, const ScriptRead& read) {
        switch (read.kind) {
            case ScriptRead::Line: return line(place, "\r\n");
            case ScriptRead::Until: return line(place, read.terminator);
            case ScriptRead::Text: return counted(place, std::max(read.length, 0));
            case ScriptRead::Byte: return counted(place, 1);
            case ScriptRead::Chunk: break;
        }
        return std::nullopt;
    }
    // Takes a chunk that the port handed out: true when it is the next bytes, at least one.
    bool takeChunk(const std::string& chunk) {
        if (chunk.empty() || stream_.compare(std::min(at_, stream_.size()), chunk.size(), chunk) != 0) return false;
        at_ += chunk.size();
        return true;
    }
    // The bytes handed out or gone with an over-long line, as an offset into the stream.
    size_t consumed() const { return at_; }

private:
    std::optional<ReadResult> line(size_t place, const std::string& terminator) {
        const bool converted = convert_ && terminator == "\r\n";
        size_t end = converted ? stream_.find_first_of("\r\n", at_) : stream_.find(terminator, at_);
        if (end != std::string::npos) {
            size_t endLength = terminator.size();
            if (converted) {
                bool pair = end + 1 < stream_.size() && (stream_[end + 1] == '\r' || stream_[end + 1] == '\n') &&
                            stream_[end + 1] != stream_[end];
                endLength = pair ? 2 : 1;
            }
            const size_t start = at_;
            at_ = end + endLength;
            if (tooLong(end - start)) return ReadResult{place, "", ErrorLineTooLong};
            return ReadResult{place, stream_.substr(start, end - start), ErrorNone};
        }
        std::string_view rest = std::string_view(stream_).substr(std::min(at_, stream_.size()));
        size_t open = 0;
        if (!converted) {
            for (open = std::min(rest.size(), terminator.size() - 1); open > 0; --open)
                if (rest.ends_with(std::string_view(terminator).substr(0, open))) break;
        }
        if (rest.empty() || !tooLong(rest.size() - open)) return std::nullopt;
        at_ = stream_.size();
        return ReadResult{place, "", ErrorLineTooLong};
    }
    std::optional<ReadResult> counted(size_t place, int32_t length) {
        const auto n = static_cast<size_t>(length);
        if (at_ + n > stream_.size()) return std::nullopt;
        at_ += n;
        return ReadResult{place, stream_.substr(at_ - n, n), ErrorNone};
    }
    bool tooLong(size_t length) const { return max_ != 0 && int64_t{max_} < static_cast<int64_t>(length); }

    std::string stream_;
    bool convert_;
    int32_t max_;
    size_t at_ = 0;
};

// The results of a play, and each property it found broken, described.
struct Played {
    std::vector<ReadResult> results;
    std::vector<std::string> broken;
};

// Plays script on a fresh port over stream cut before each offset of cuts
// (ascending, inside the stream): chunk i arrives at 10 i ms, each read waits
// 1 ms, and a read that fails is called again once the next chunk has come, as
// a poller would. A read that times out with nothing more to come ends the
// play. Checks, after every call, that each byte the device delivered was
// handed out once, went with an over-long line or waits in LineBuffer, and
// that no two calls in a row end with the same error on the same buffered
// bytes while the device holds unread ones.
inline Played Play(const std::string& stream, const std::vector<size_t>& cuts, const std::vector<ScriptRead>& script,
                   bool convert, int32_t maxLineLength) {
    sys::ScopedCalls guard;
    MemoryDevice device;
    TBlockSerial port;
    device.open(port);
    port.SetConvertLineEnd(convert);
    port.SetMaxLineLength(maxLineLength);
    size_t from = 0, largestChunk = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
        size_t to = i < cuts.size() ? cuts[i] : stream.size();
        device.arrive(10 * static_cast<int64_t>(i), stream.substr(from, to - from));
        largestChunk = std::max(largestChunk, to - from);
        from = to;
    }

    LineRules rules(stream, convert, maxLineLength);
    Played played;
    auto broken = [&](size_t place, const std::string& what) {
        played.broken.push_back("read " + std::to_string(place) + ": " + what);
    };
    // The failure of the call before, while the device held unread bytes.
    std::optional<std::pair<int32_t, std::string>> stuck;
    for (size_t place = 0; place < script.size() && played.broken.empty(); ++place) {
        const ScriptRead& read = script[place];
        for (;;) {
            std::string got;
            switch (read.kind) {
                case ScriptRead::Line: got = port.ReadLine(1); break;
                case ScriptRead::Until: got = port.ReadUntil(1, read.terminator); break;
                case ScriptRead::Text: got = port.ReadText(read.length, 1); break;
                case ScriptRead::Byte: got.assign(1, static_cast<char>(port.ReadByte(1))); break;
                case ScriptRead::Chunk: got = port.ReadChunk(1); break;
            }
            const int32_t error = port.LastError();
            const std::string buffered = port.LineBuffer();
            if (error != ErrorTimeout) {
                if (error != ErrorNone && read.kind == ScriptRead::Byte) got.clear();
                played.results.push_back({place, got, error});
                if (read.kind == ScriptRead::Chunk) {
                    if (error != ErrorNone || !rules.takeChunk(got)) broken(place, "the chunk \"" + got + "\"");
                } else if (auto expected = rules.expect(place, read); !expected) {
                    broken(place, "gave \"" + got + "\" with " + std::to_string(error) + ", expected a time-out");
                } else if (!(*expected == played.results.back())) {
                    broken(place, "gave \"" + got + "\" with " + std::to_string(error) + ", expected \"" +
                                      expected->bytes + "\" with " + std::to_string(expected->error));
                }
            }

            const size_t at = std::min(rules.consumed(), stream.size());
            if (stream.compare(at, buffered.size(), buffered) != 0) broken(place, "LineBuffer is not what follows");
            if (at + buffered.size() < device.delivered() ||
                (!buffered.empty() && at + buffered.size() != device.delivered()))
                broken(place, "a delivered byte was lost");
            if (error == ErrorNone || device.pending() == 0) {
                stuck.reset();
            } else if (stuck == std::pair(error, buffered)) {
                broken(place, "called again, it ends as before with " + std::to_string(error) + " and unread bytes");
            } else {
                stuck.emplace(error, buffered);
            }
            // Beyond the line, a read waiting for the rest of its terminator
            // holds the part that has come (at most all of it but one byte).
            const size_t terminatorTail =
                std::max<size_t>(read.kind == ScriptRead::Until ? read.terminator.size() : 2, 1) - 1;
            if (error == ErrorTimeout && maxLineLength > 0 &&
                (read.kind == ScriptRead::Line || read.kind == ScriptRead::Until) &&
                buffered.size() > static_cast<size_t>(maxLineLength) + largestChunk + terminatorTail)
                broken(place, "LineBuffer holds more than the bound, a chunk and a terminator's begun part");

            if (error == ErrorTimeout) {
                if (device.skipToNextArrival()) continue;
                if (read.kind != ScriptRead::Chunk) {
                    if (auto expected = rules.expect(place, read))
                        broken(place, "timed out, expected \"" + expected->bytes + "\" with " +
                                          std::to_string(expected->error));
                }
                return played;
            }
            // A poller comes back once more has arrived.
            if (error != ErrorNone) device.skipToNextArrival();
            break;
        }
    }
    return played;
}

}  // namespace tervane::test
