// Whatever mix of reads takes a stream apart, and however the peer cuts it
// into writes, the reads hand out every byte once and in order: each read's
// bytes (with the line end it consumed) sit exactly at the running cursor of
// what was sent, and LineBuffer always holds exactly the bytes after it.
#include <random>
#include <thread>

#include "PtyPort.h"

namespace tervane::test {
namespace {

using namespace std::chrono_literals;

constexpr int Seeds = 200;
constexpr int32_t Long = 5000;  // never reached: a read is only issued when what it needs is on its way

std::string RandomStream(std::mt19937& rng) {
    std::uniform_int_distribution<int> size(0, 3000), pick(0, 99), byte(0, 255);
    std::string data(static_cast<size_t>(size(rng)), '\0');
    for (char& c : data) {
        int p = pick(rng);
        c = static_cast<char>(p < 15 ? '\r' : p < 30 ? '\n' : p < 35 ? '-' : byte(rng));
    }
    return data;
}

class ReceiveProperty : public PtyPort, public ::testing::WithParamInterface<bool> {
protected:
    // One seed; adds the bytes it checked to `bytes`.
    void run(unsigned seed, size_t& bytes) {
        std::mt19937 rng(seed);
        const std::string data = RandomStream(rng);
        // A stream that ended in a lone CR or LF leaves its other half awaited; this one starts afresh.
        port.SetLineBuffer("");
        std::jthread peer([&, pieceSeed = seed * 7919u] {
            std::mt19937 r(pieceSeed);
            std::uniform_int_distribution<size_t> piece(1, 40);
            std::uniform_int_distribution<int> pause(0, 2);
            for (size_t at = 0; at < data.size();) {
                size_t n = std::min(piece(r), data.size() - at);
                pty.send(data.substr(at, n));
                at += n;
                if (pause(r) == 0) std::this_thread::sleep_for(100us);  // pacing: let reads overtake the peer
            }
        });

        size_t c = 0;  // bytes of data handed out or dropped as half of a line end
        auto expectAt = [&](const std::string& got, size_t at) {
            EXPECT_EQ(got, data.substr(at, got.size())) << "at " << at;
        };
        auto rest = [&] { return data.size() - c; };
        std::uniform_int_distribution<int> op(0, 8);
        while (c < data.size() && !HasFailure()) {
            switch (op(rng)) {
                case 0: {  // a line, only when a line end is still to come
                    if (GetParam()) {
                        if (data.find_first_of("\r\n", c) == std::string::npos) break;
                    } else if (data.find("\r\n", c) == std::string::npos) {
                        break;
                    }
                    checkLine(port.ReadUntil(Long, "\r\n"), data, c);
                    break;
                }
                case 1: {  // up to a terminator taken from what is still to come
                    size_t from = c + std::uniform_int_distribution<size_t>(0, rest() - 1)(rng);
                    std::string terminator = data.substr(from, std::uniform_int_distribution<size_t>(1, 3)(rng));
                    if (terminator == "\r\n") {  // the line terminator, converted when conversion is on
                        checkLine(port.ReadUntil(Long, terminator), data, c);
                        break;
                    }
                    std::string line = port.ReadUntil(Long, terminator);
                    ASSERT_EQ(port.LastError(), ErrorNone);
                    ASSERT_EQ(data.find(terminator, c), c + line.size());
                    expectAt(line + terminator, c);
                    c += line.size() + terminator.size();
                    break;
                }
                case 2: {
                    auto n = std::uniform_int_distribution<size_t>(1, std::min<size_t>(rest(), 400))(rng);
                    std::string text = port.ReadText(static_cast<int32_t>(n), Long);
                    ASSERT_EQ(port.LastError(), ErrorNone);
                    ASSERT_EQ(text.size(), n);
                    expectAt(text, c);
                    c += n;
                    break;
                }
                case 3: {
                    uint8_t b = port.ReadByte(Long);
                    ASSERT_EQ(port.LastError(), ErrorNone);
                    expectAt(std::string(1, static_cast<char>(b)), c);
                    c += 1;
                    break;
                }
                case 4: {
                    std::string chunk = port.ReadChunk(Long);
                    ASSERT_EQ(port.LastError(), ErrorNone);
                    ASSERT_FALSE(chunk.empty());
                    expectAt(chunk, c);
                    c += chunk.size();
                    break;
                }
                case 5: {
                    auto n = std::uniform_int_distribution<size_t>(0, std::min<size_t>(rest(), 400))(rng);
                    std::string buffer(n, '\0');
                    int32_t got = port.ReadBufferTimed(buffer.data(), static_cast<int32_t>(n), Long);
                    ASSERT_EQ(port.LastError(), ErrorNone);
                    ASSERT_EQ(static_cast<size_t>(got), n);
                    expectAt(buffer, c);
                    c += n;
                    break;
                }
                // Reads that may find too little and time out at once: what they
                // gathered must stay in LineBuffer.
                case 6: {
                    auto n = std::uniform_int_distribution<size_t>(1, rest() * 2)(rng);
                    std::string text = port.ReadText(static_cast<int32_t>(n), 0);
                    if (port.LastError() == ErrorNone) {
                        ASSERT_EQ(text.size(), n);
                        expectAt(text, c);
                        c += n;
                    } else {
                        ASSERT_EQ(port.LastError(), ErrorTimeout);
                        ASSERT_EQ(text, "");
                    }
                    break;
                }
                case 7: checkLine(port.ReadUntil(0, "\r\n"), data, c); break;
                case 8: {
                    std::string chunk = port.ReadChunk(0);
                    expectAt(chunk, c);
                    c += chunk.size();
                    break;
                }
            }
            std::string buffered = port.LineBuffer();
            ASSERT_EQ(buffered, data.substr(c, buffered.size())) << "LineBuffer is not what follows the cursor " << c;
        }
        peer.join();
        // The second half of the last line end may not have been read: a read
        // takes it and hands out nothing.
        if (!data.empty() &&
            ((port.DropNextLF() && data.back() == '\n') || (port.DropNextCR() && data.back() == '\r'))) {
            awaitPending(1);
            EXPECT_EQ(port.ReadChunk(0), "");
            EXPECT_EQ(port.LastError(), ErrorTimeout);
            EXPECT_FALSE(port.DropNextLF() || port.DropNextCR());
        }
        EXPECT_EQ(c, data.size());
        EXPECT_EQ(port.LineBuffer(), "");
        EXPECT_FALSE(port.WaitReadable(0)) << "more arrived than was sent";
        bytes += data.size();
    }

    // A CR LF line read; in conversion mode any line end, CR LF and LF CR
    // being one however they arrived. On failure, everything stays.
    void checkLine(const std::string& line, const std::string& data, size_t& c) {
        int32_t error = port.LastError();
        if (error != ErrorNone) {
            ASSERT_EQ(error, ErrorTimeout);
            ASSERT_EQ(line, "");
            return;
        }
        if (!GetParam()) {
            ASSERT_EQ(data.find("\r\n", c), c + line.size());
            c += line.size() + 2;
            return;
        }
        ASSERT_EQ(line, data.substr(c, line.size()));
        const size_t end = data.find_first_of("\r\n", c);
        ASSERT_EQ(end, c + line.size());
        const bool pair =
            end + 1 < data.size() && (data[end + 1] == '\r' || data[end + 1] == '\n') && data[end + 1] != data[end];
        c = end + (pair ? 2 : 1);
    }
};

TEST_P(ReceiveProperty, EveryByteIsHandedOutOnceInOrder) {
    port.SetConvertLineEnd(GetParam());
    size_t bytes = 0;
    for (unsigned seed = 1; seed <= Seeds && !HasFailure(); ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        run(seed, bytes);
    }
    RecordProperty("bytes", static_cast<int>(bytes));
}

INSTANTIATE_TEST_SUITE_P(LineEnds, ReceiveProperty, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Converted" : "Plain"; });

}  // namespace
}  // namespace tervane::test
