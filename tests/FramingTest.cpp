// Length-prefixed integers, blocks and streams, on a pty with the test or the
// virtual device as the peer.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Bytes.h"
#include "MemoryDevice.h"
#include "PeerThread.h"
#include "PtyPort.h"
#include "Sys.h"
#include "tervane/BlockSerial.h"
#include "tervane/Stream.h"

namespace tervane {
namespace {

using test::Bytes;
using test::Hex;
using test::MemoryDevice;
using test::Pattern;

// A memory stream that notes the count of every read and write asked of it.
class RecordingStream : public TMemoryStream {
public:
    using TMemoryStream::TMemoryStream;
    int32_t Read(void* buffer, int32_t count) override {
        reads.push_back(count);
        return TMemoryStream::Read(buffer, count);
    }
    int32_t Write(const void* buffer, int32_t count) override {
        writes.push_back(count);
        return TMemoryStream::Write(buffer, count);
    }
    std::vector<int32_t> reads;
    std::vector<int32_t> writes;
};

// A stream that claims any size and delivers nothing.
class ClaimingStream : public TStream {
public:
    ClaimingStream(int64_t size, int64_t position) : size_(size), position_(position) {}
    int64_t Size() const override { return size_; }
    int64_t Position() const override { return position_; }
    int32_t Read(void*, int32_t) override {
        ++reads;
        return 0;
    }
    int32_t Write(const void*, int32_t) override { return 0; }
    int reads = 0;

private:
    int64_t size_;
    int64_t position_;
};

constexpr int32_t Quiet = 100;     // time-out where silence is the case
constexpr int32_t Patient = 2000;  // time-out where data is on its way

using FramingTest = test::PtyPort;

TEST_F(FramingTest, WritesTheWireFormat) {
    const std::string pattern = Pattern(258);
    struct Case {
        const char* name;
        std::function<void(TBlockSerial&)> write;
        std::string line;
    };
    const Case cases[] = {
        {"int 1", [](TBlockSerial& p) { p.WriteInt32(1); }, Bytes({1, 0, 0, 0})},
        {"int -2", [](TBlockSerial& p) { p.WriteInt32(-2); }, Bytes({0xFE, 0xFF, 0xFF, 0xFF})},
        {"int byte order", [](TBlockSerial& p) { p.WriteInt32(0x12345678); }, Bytes({0x78, 0x56, 0x34, 0x12})},
        {"block abc", [](TBlockSerial& p) { p.WriteBlock("abc"); }, Bytes({3, 0, 0, 0}) + "abc"},
        {"empty block", [](TBlockSerial& p) { p.WriteBlock(""); }, Bytes({0, 0, 0, 0})},
        {"binary block",
         [](TBlockSerial& p) {
             p.WriteBlock(Bytes({0, 13, 10, 0xFF}));
         },
         Bytes({4, 0, 0, 0, 0, 13, 10, 0xFF})},
        {"stream from its position",
         [](TBlockSerial& p) {
             TMemoryStream stream("0123456789");
             stream.SetPosition(4);
             p.WriteStream(stream);
         },
         Bytes({6, 0, 0, 0}) + "456789"},
        {"stream at its end",
         [](TBlockSerial& p) {
             TMemoryStream stream("xyz");
             stream.SetPosition(3);
             p.WriteStream(stream);
         },
         Bytes({0, 0, 0, 0})},
        // Size minus position goes out as it is, also when it is negative.
        {"stream past its end",
         [](TBlockSerial& p) {
             TMemoryStream stream("xyz");
             stream.SetPosition(5);
             p.WriteStream(stream);
         },
         Bytes({0xFE, 0xFF, 0xFF, 0xFF})},
        {"swapped stream of 258",
         [&pattern](TBlockSerial& p) {
             TMemoryStream stream(pattern);
             p.WriteStreamSwapped(stream);
         },
         Bytes({0, 0, 1, 2}) + pattern},
        {"raw stream",
         [](TBlockSerial& p) {
             TMemoryStream stream("hello");
             p.WriteStreamRaw(stream);
         },
         "hello"},
        // The largest remainder that fits; the stream then delivers nothing,
        // so only the length goes out.
        {"largest length",
         [](TBlockSerial& p) {
             ClaimingStream stream(int64_t{5} + std::numeric_limits<int32_t>::max(), 5);
             p.WriteStream(stream);
         },
         Bytes({0xFF, 0xFF, 0xFF, 0x7F})},
        {"largest swapped length",
         [](TBlockSerial& p) {
             ClaimingStream stream(std::numeric_limits<int32_t>::max(), 0);
             p.WriteStreamSwapped(stream);
         },
         Bytes({0x7F, 0xFF, 0xFF, 0xFF})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.write(port);
        EXPECT_EQ(port.LastError(), ErrorNone);
        EXPECT_EQ(Hex(pty.receive(c.line.size())), Hex(c.line));
    }
    // Anything sent beyond the expected bytes would come before this.
    port.WriteInt32(7);
    EXPECT_EQ(Hex(pty.receive(4)), Hex(Bytes({7, 0, 0, 0})));
}

TEST_F(FramingTest, RefusesStreamsLongerThanTheLengthField) {
    const std::function<void(TBlockSerial&, TStream&)> senders[] = {
        [](TBlockSerial& p, TStream& s) { p.WriteStreamRaw(s); },
        [](TBlockSerial& p, TStream& s) { p.WriteStream(s); },
        [](TBlockSerial& p, TStream& s) { p.WriteStreamSwapped(s); },
    };
    // 2^31 is one past the field; 2^32 + 3 would pass as 3 if cut to 32 bits.
    const int64_t remainders[] = {int64_t{1} << 31, (int64_t{1} << 32) + 3};
    for (size_t sender = 0; sender < std::size(senders); ++sender) {
        for (int64_t remainder : remainders) {
            for (bool raise : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << "sender " << sender << ", remainder " << remainder << (raise ? ", raising" : ""));
                ClaimingStream stream(remainder + 10, 10);
                port.SetRaiseExcept(raise);
                port.SetError(ErrorNone);
                if (raise) {
                    try {
                        senders[sender](port, stream);
                        ADD_FAILURE() << "no exception";
                    } catch (const ETervaneError& error) {
                        EXPECT_EQ(error.ErrorNumber, ErrorBadParameter);
                    }
                } else {
                    senders[sender](port, stream);
                }
                EXPECT_EQ(port.LastError(), ErrorBadParameter);
                EXPECT_EQ(stream.reads, 0);
            }
        }
    }
    port.SetRaiseExcept(false);
    port.WriteInt32(7);
    EXPECT_EQ(Hex(pty.receive(4)), Hex(Bytes({7, 0, 0, 0}))) << "something was sent for a refused stream";
}

TEST_F(FramingTest, ReadsTheWireFormat) {
    struct Case {
        const char* name;
        std::string incoming;
        std::function<std::string(TBlockSerial&)> read;
        std::string result;
        int32_t error;
        std::string left;  // what a later read still finds
    };
    auto int32 = [](int32_t timeout) {
        return [timeout](TBlockSerial& p) { return std::to_string(p.ReadInt32(timeout)); };
    };
    auto block = [](int32_t timeout) { return [timeout](TBlockSerial& p) { return p.ReadBlock(timeout); }; };
    const Case cases[] = {
        {"int 1", Bytes({1, 0, 0, 0}), int32(Patient), "1", ErrorNone, ""},
        {"int -2", Bytes({0xFE, 0xFF, 0xFF, 0xFF}), int32(Patient), "-2", ErrorNone, ""},
        {"int byte order", Bytes({0x78, 0x56, 0x34, 0x12}), int32(Patient), "305419896", ErrorNone, ""},
        {"incomplete int", Bytes({1, 2}), int32(Quiet), "0", ErrorTimeout, Bytes({1, 2})},
        {"block abc", Bytes({3, 0, 0, 0}) + "abc", block(Patient), "abc", ErrorNone, ""},
        {"binary block", Bytes({3, 0, 0, 0, 13, 0, 10}), block(Patient), Bytes({13, 0, 10}), ErrorNone, ""},
        {"empty block", Bytes({0, 0, 0, 0}), block(Patient), "", ErrorNone, ""},
        {"incomplete length", Bytes({5, 0}), block(Quiet), "", ErrorTimeout, Bytes({5, 0})},
        // The length field stays with the bytes it announces.
        {"incomplete block", Bytes({5, 0, 0, 0}) + "ab", block(Quiet), "", ErrorTimeout, Bytes({5, 0, 0, 0}) + "ab"},
        // A negative length is refused and taken out: what follows is read next.
        {"negative length", Bytes({0xFF, 0xFF, 0xFF, 0xFF}) + "xyz", block(Patient), "", ErrorBadParameter, "xyz"},
        {"most negative length", Bytes({0, 0, 0, 0x80}) + "xyz", block(Patient), "", ErrorBadParameter, "xyz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        port.SetLineBuffer("");
        pty.send(c.incoming);
        EXPECT_EQ(Hex(c.read(port)), Hex(c.result));
        EXPECT_EQ(port.LastError(), c.error);
        EXPECT_EQ(Hex(port.ReadText(static_cast<int32_t>(c.left.size()), Patient)), Hex(c.left));
    }
}

TEST_F(FramingTest, SwappedStreamRoundTrip) {
    const std::string pattern = Pattern(258);
    TMemoryStream source(pattern);
    port.WriteStreamSwapped(source);
    const std::string line = pty.receive(262);
    ASSERT_EQ(Hex(line.substr(0, 4)), Hex(Bytes({0, 0, 1, 2})));
    EXPECT_EQ(line.substr(4), pattern);
    EXPECT_EQ(source.Position(), 258);

    pty.send(line);
    TMemoryStream target;
    port.ReadStreamSwapped(target, Patient);
    EXPECT_EQ(port.LastError(), ErrorNone);
    EXPECT_EQ(target.Data(), pattern);
}

TEST_F(FramingTest, ReadsSizedStreamsInWholePieces) {
    struct Case {
        int32_t size;
        std::vector<int32_t> pieces;
    };
    const Case cases[] = {
        {20000, {8192, 8192, 3616}},
        {8192, {8192}},
        {0, {}},
        {-5, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size);
        port.SetLineBuffer("");
        const std::string data = Pattern(static_cast<size_t>(std::max(c.size, 0)));
        // More than a pty holds: the peer sends while the port reads.
        std::thread peer([&] { pty.send(data + "tail"); });
        RecordingStream target;
        port.ReadStreamSized(target, Patient, c.size);
        EXPECT_EQ(port.LastError(), ErrorNone);
        EXPECT_EQ(target.writes, c.pieces);
        EXPECT_TRUE(target.Data() == data);
        // Nothing beyond the size was taken.
        EXPECT_EQ(port.ReadText(4, Patient), "tail");
        peer.join();
    }
}

TEST_F(FramingTest, RoundTripsThroughTheFramingDevice) {
    test::PeerThread device(pty.master(), tools::PeerMode::Framing);

    const std::string pattern = Pattern(20000);
    RecordingStream source(pattern);
    port.WriteStream(source);
    EXPECT_EQ(source.reads, (std::vector<int32_t>{8192, 8192, 3616}));
    RecordingStream target;
    port.ReadStream(target, Patient);
    EXPECT_EQ(port.LastError(), ErrorNone);
    EXPECT_EQ(target.writes, (std::vector<int32_t>{8192, 8192, 3616}));
    EXPECT_TRUE(target.Data() == pattern);

    port.WriteBlock(Pattern(300));
    EXPECT_TRUE(port.ReadBlock(Patient) == Pattern(300));
    port.WriteBlock("");
    EXPECT_EQ(port.ReadBlock(Patient), "");
    EXPECT_EQ(port.LastError(), ErrorNone);
}

TEST_F(FramingTest, RawStreamTakesEverythingUntilTheLineIsQuiet) {
    pty.send("hello");
    pty.send("world");
    TMemoryStream target;
    port.ReadStreamRaw(target, Quiet);
    EXPECT_EQ(target.Data(), "helloworld");
    EXPECT_EQ(port.LastError(), ErrorTimeout);

    port.SetRaiseExcept(true);
    pty.send("again");
    try {
        port.ReadStreamRaw(target, Quiet);
        ADD_FAILURE() << "no exception";
    } catch (const ETervaneError& error) {
        EXPECT_EQ(error.ErrorNumber, ErrorTimeout);
    }
    EXPECT_EQ(target.Data(), "helloworldagain");
}

// ---- Late frames, on a scripted device and clock ----

// The field of an integer or length as it goes on the line.
std::string Field(int32_t value) {
    const auto bits = static_cast<uint32_t>(value);
    return Bytes({int(bits & 0xFF), int(bits >> 8 & 0xFF), int(bits >> 16 & 0xFF), int(bits >> 24)});
}

// Bytes as results are compared: short ones in full, long ones by length and hash.
std::string Shown(const std::string& bytes) {
    if (bytes.size() <= 16) return Hex(bytes);
    return std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
}

// One framed read: what it handed out, or the error it recorded or raised.
std::string Outcome(TBlockSerial& port, const std::function<std::string(TBlockSerial&)>& read) {
    try {
        std::string result = read(port);
        if (port.LastError() == ErrorNone) return Shown(result);
    } catch (const ETervaneError&) {
    }
    return "error " + std::to_string(port.LastError());
}

// ReadInt32's value as text, to stand beside ReadBlock's results.
std::string ReadIntText(TBlockSerial& port, int32_t timeout) { return std::to_string(port.ReadInt32(timeout)); }

TEST(LateFrame, IsReadWholeByALaterCall) {
    struct Case {
        const char* name;
        std::string first, second;  // the frame, split where its second part comes late
        bool block;
        std::string result;
    };
    const Case cases[] = {
        {"int", Bytes({0x78, 0x56}), Bytes({0x34, 0x12}), false, "305419896"},
        {"block, in its length field", Bytes({11, 0}), Bytes({0, 0}) + "hello world", true, "hello world"},
        {"block, in its bytes", Field(11) + "hello", " world", true, "hello world"},
        {"block, before its last byte", Field(11) + "hello worl", "d", true, "hello world"},
    };
    constexpr int32_t timeout = 50;
    for (const Case& c : cases) {
        for (bool interPacketTimeout : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.name << (interPacketTimeout ? "" : ", one budget a read"));
            sys::ScopedCalls guard;
            MemoryDevice device;
            device.arrive(0, c.first);
            device.arrive(2 * timeout, c.second);
            device.arrive(2 * timeout, Field(1));
            TBlockSerial port;
            device.open(port);
            port.SetInterPacketTimeout(interPacketTimeout);
            auto read = [&](TBlockSerial& p) { return c.block ? p.ReadBlock(timeout) : ReadIntText(p, timeout); };

            EXPECT_EQ(Outcome(port, read), "error " + std::to_string(ErrorTimeout));
            EXPECT_EQ(Hex(port.LineBuffer()), Hex(c.first)) << "the late call takes nothing";
            EXPECT_EQ(Outcome(port, read), Shown(c.result));
            EXPECT_EQ(ReadIntText(port, timeout), "1") << "the frame after it";
        }
    }
}

// A conversation as the peer frames it, and what the reader gets for each
// item: its value or block, or the error a bad length field gives.
struct Item {
    bool block;
    std::string wire;
    std::string result;
};

Item IntItem(int32_t value) { return {false, Field(value), Shown(std::to_string(value))}; }
Item BlockItem(const std::string& bytes) {
    return {true, Field(static_cast<int32_t>(bytes.size())) + bytes, Shown(bytes)};
}
Item NegativeLengthItem(int32_t length) { return {true, Field(length), "error " + std::to_string(ErrorBadParameter)}; }

struct Chunking {
    int64_t gap;  // ms between one chunk and the next
    bool interPacketTimeout;
    bool raiseExcept;
};

// Reads items from the chunks, coming back after each time-out, as a caller
// that polls does. Each time-out must leave bytes still to come: a reader
// that timed out on a frame that has all arrived would wait for ever.
std::vector<std::string> Converse(const std::vector<std::string>& chunks, const std::vector<Item>& items,
                                  const Chunking& how) {
    constexpr int32_t timeout = 10;
    sys::ScopedCalls guard;
    MemoryDevice device;
    for (size_t i = 0; i < chunks.size(); ++i) device.arrive(static_cast<int64_t>(i) * how.gap, chunks[i]);
    TBlockSerial port;
    device.open(port);
    port.SetInterPacketTimeout(how.interPacketTimeout);
    port.SetRaiseExcept(how.raiseExcept);
    std::vector<std::string> results;
    for (const Item& item : items) {
        for (;;) {
            std::string outcome = Outcome(
                port, [&](TBlockSerial& p) { return item.block ? p.ReadBlock(timeout) : ReadIntText(p, timeout); });
            if (port.LastError() != ErrorTimeout) {
                results.push_back(outcome);
                break;
            }
            if (device.exhausted()) {
                results.push_back("stuck on " + Shown(port.LineBuffer()));
                return results;
            }
        }
    }
    if (!port.LineBuffer().empty() || !device.exhausted()) results.push_back("left " + Shown(port.LineBuffer()));
    return results;
}

std::vector<std::string> Expected(const std::vector<Item>& items) {
    std::vector<std::string> results;
    for (const Item& item : items) results.push_back(item.result);
    return results;
}

std::string Wire(const std::vector<Item>& items) {
    std::string wire;
    for (const Item& item : items) wire += item.wire;
    return wire;
}

// The gaps make each split either come within the time-out or after it.
const Chunking Chunkings[] = {
    {1, true, false}, {1, false, false}, {30, true, false}, {30, false, false}, {30, true, true},
};

TEST(FramedReads, GiveTheSameItemsInEveryChunking) {
    const std::vector<Item> items = {
        IntItem(1),
        BlockItem("abc"),
        BlockItem(""),
        IntItem(-2),
        NegativeLengthItem(-1),
        BlockItem(Bytes({0, 13, 10, 0xFF})),
        BlockItem("\r\nok\r\n"),
    };
    const std::string wire = Wire(items);
    const std::vector<std::string> expected = Expected(items);
    for (const Chunking& how : Chunkings) {
        // Every split point and every pair of split points.
        for (size_t first = 1; first < wire.size(); ++first) {
            for (size_t second = first; second < wire.size(); ++second) {
                std::vector<std::string> chunks = {wire.substr(0, first), wire.substr(first, second - first),
                                                   wire.substr(second)};
                ASSERT_EQ(Converse(chunks, items, how), expected)
                    << "gap " << how.gap << (how.interPacketTimeout ? "" : ", one budget a read")
                    << (how.raiseExcept ? ", raising" : "") << ", split at " << first << " and " << second;
            }
        }
    }
}

TEST(FramedReads, GiveTheSameItemsInRandomChunkingsOfLongConversations) {
    for (unsigned seed = 1; seed <= 100; ++seed) {
        std::mt19937 rng(seed);
        auto below = [&rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
        std::vector<Item> items;
        for (size_t n = 1 + below(30); n > 0; --n) {
            switch (below(5)) {
                case 0: items.push_back(IntItem(static_cast<int32_t>(rng()))); break;
                case 1: items.push_back(NegativeLengthItem(-1 - static_cast<int32_t>(below(1000)))); break;
                default: items.push_back(BlockItem(Pattern(below(3000)))); break;
            }
        }
        const std::string wire = Wire(items);
        std::vector<std::string> chunks;
        for (size_t at = 0; at < wire.size();) {
            const size_t length = 1 + below(below(2) ? 8 : 2000);
            chunks.push_back(wire.substr(at, length));
            at += length;
        }
        const Chunking& how = Chunkings[below(std::size(Chunkings))];
        ASSERT_EQ(Converse(chunks, items, how), Expected(items)) << "seed " << seed;
    }
}

// The data the process maps now, in bytes.
rlim_t MappedData() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmData:", 0) == 0) return rlim_t{std::stoull(line.substr(7))} << 10;  // kB
    return 0;
}

// A length field promising 2^31 - 1 bytes, then silence: the reads give up
// at the time-out, and memory grows only with what came. The reads run in a
// child allowed 256 MiB more data than it maps already, so reserving the
// promised length fails there. The allowance is counted on top: under
// AddressSanitizer the process already maps terabytes of shadow memory, and
// there the failed reservation is a sanitizer report that ends the child.
bool HostileLengthsGiveUp(test::Pty& pty, TBlockSerial& port) {
    const rlim_t limit = MappedData() + (rlim_t{256} << 20);
    const rlimit data{limit, limit};
    if (setrlimit(RLIMIT_DATA, &data) != 0) return false;
    const std::string hostile = Bytes({0xFF, 0xFF, 0xFF, 0x7F});
    pty.send(hostile);
    const std::string block = port.ReadBlock(Quiet);
    const int32_t blockError = port.LastError();
    port.SetLineBuffer("");
    pty.send(hostile);
    TMemoryStream stream;
    port.ReadStream(stream, Quiet);
    std::fprintf(stderr, "block %zu bytes, error %d; stream %lld bytes, error %d\n", block.size(), blockError,
                 static_cast<long long>(stream.Size()), port.LastError());
    return block.empty() && blockError == ErrorTimeout && stream.Size() == 0 && port.LastError() == ErrorTimeout;
}

TEST_F(FramingTest, HostileLengthThenSilence) {
    EXPECT_EXIT(std::exit(HostileLengthsGiveUp(pty, port) ? 0 : 1), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tervane
