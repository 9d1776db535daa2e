// Receiving and waiting: chunk reads, counted reads, line assembly, time-outs,
// readiness, and that no received byte is lost on any way out.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "MemoryDevice.h"
#include "PtyPort.h"
#include "Sys.h"

namespace tervane::test {
namespace {

using namespace std::chrono_literals;

// Fixture on PtyPort; its tests read the port while the pty peer supplies bytes.
class Receive : public PtyPort {
protected:
    // Each HR_ReadCount status report marks one device read, so this counts device reads so far.
    int32_t readCounts() const { return static_cast<int32_t>(status.values(HR_ReadCount).size()); }
    // Held for the whole test; tests below assign members of sys::calls() directly and never put
    // them back themselves.
    sys::ScopedCalls guard;
};

// ---- The terminal window's poll: WaitReadableBuffered(0), then ReadLine(10) ----

TEST_F(Receive, PollFindsNothingWhenNothingIsThere) {
    // Nothing pending is no error: the poll answers false and LastError stays ErrorNone.
    EXPECT_FALSE(port.WaitReadableBuffered(0));
    EXPECT_EQ(port.LastError(), ErrorNone);
    EXPECT_EQ(port.LineBuffer(), "");
}

// Each row puts `before` pending and checks the poll sees it. A peer then sends `during` while
// ReadLine(timeout) runs, and the row checks the line, LastError and the rest in LineBuffer. In
// "pieces, CR and LF apart", "he" + "ll" + "o\r" + "\nX" give "hello" and leave "X".
TEST_F(Receive, PollRows) {
    struct Row {
        const char* name;
        std::string before;               // pending at the poll
        std::vector<std::string> during;  // sent by the peer while the line is read, paced
        bool convert;
        int32_t timeout;
        std::string line, left;
        int32_t error;
    };
    const Row rows[] = {
        {"complete lines and more", "one\r\ntwo\r\nrest", {}, false, 10, "one", "two\r\nrest", ErrorNone},
        {"no line end, nothing more", "abc", {}, false, 10, "", "abc", ErrorTimeout},
        // A generous time-out keeps the pieces within it on a busy machine.
        {"pieces, CR and LF apart", "he", {"ll", "o\r", "\nX"}, false, 2000, "hello", "X", ErrorNone},
        {"pieces, converted line end first in a piece", "he", {"llo", "\nX"}, true, 2000, "hello", "X", ErrorNone},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Clears what an earlier row left, such as "two\r\nrest", so it cannot lead this row's
        // line.
        port.SetLineBuffer("");
        port.SetConvertLineEnd(r.convert);
        sendAndAwait(r.before);
        ASSERT_TRUE(port.WaitReadableBuffered(0));
        // The jthread joins when the loop body ends, so every piece of a row is sent before the
        // next row starts.
        std::jthread peer([&] {
            for (const std::string& piece : r.during) {
                std::this_thread::sleep_for(5ms);  // pacing, so the pieces arrive apart
                pty.send(piece);
            }
        });
        EXPECT_EQ(port.ReadLine(r.timeout), r.line);
        EXPECT_EQ(port.LastError(), r.error);
        EXPECT_EQ(port.LineBuffer(), r.left);
    }
}

TEST_F(Receive, ALineIsCompletedByALaterPollAcrossASplitCrLf) {
    // Without conversion a lone CR ends no line. ReadLine therefore times out, and "x\r" stays
    // buffered instead of being lost.
    sendAndAwait("x\r");
    ASSERT_TRUE(port.WaitReadableBuffered(0));
    EXPECT_EQ(port.ReadLine(10), "");
    EXPECT_EQ(port.LastError(), ErrorTimeout);
    EXPECT_EQ(port.LineBuffer(), "x\r");

    sendAndAwait("\ny");
    // Cleared so the check below covers only the status reports of this one WaitReadableBuffered
    // call.
    status.calls.clear();
    ASSERT_TRUE(port.WaitReadableBuffered(0));
    EXPECT_TRUE(status.calls.empty()) << "a non-empty LineBuffer answers without asking the device";
    EXPECT_EQ(port.ReadLine(10), "x");
    EXPECT_EQ(port.LastError(), ErrorNone);
    EXPECT_EQ(port.LineBuffer(), "y");
}

TEST_F(Receive, ReadLineWithNothingComingTimesOutAndLeavesLineBufferEmpty) {
    EXPECT_EQ(port.ReadLine(10), "");
    EXPECT_EQ(port.LastError(), ErrorTimeout);
    EXPECT_EQ(port.LineBuffer(), "");
}

// ---- ReadChunk, ReadBuffer, ReadByte ----

TEST_F(Receive, ReadChunkServesLineBufferBeforeTheDevice) {
    // LineBuffer is served first without reading the device: InputCount still shows the 3 device
    // bytes. The single HR_ReadCount value "3" comes from the second ReadChunk only.
    sendAndAwait("dev");
    port.SetLineBuffer("buf");
    EXPECT_EQ(port.ReadChunk(0), "buf");
    EXPECT_EQ(port.LineBuffer(), "");
    EXPECT_EQ(port.InputCount(), 3) << "the device was not touched";
    EXPECT_EQ(port.ReadChunk(0), "dev");
    EXPECT_EQ(port.LastError(), ErrorNone);
    EXPECT_EQ(status.values(HR_ReadCount), std::vector<std::string>{"3"});
}

TEST_F(Receive, ReadChunkTimesOut) {
    EXPECT_EQ(port.ReadChunk(0), "");
    EXPECT_EQ(port.LastError(), ErrorTimeout);
    // The same time-out throws ETervaneError once raising is on, instead of only setting
    // LastError.
    port.SetRaiseExcept(true);
    EXPECT_THROW(port.ReadChunk(1), ETervaneError);
}

TEST_F(Receive, ReadableWithoutPendingBytesIsATimeout) {
    // The poll claims input at once though nothing is pending. ReadChunk must report that as
    // ErrorTimeout, not as an empty success.
    sys::calls().poll = [](pollfd* fds, nfds_t, int) {
        fds[0].revents = POLLIN;
        return 1;
    };
    EXPECT_EQ(port.ReadChunk(1000), "");
    EXPECT_EQ(port.LastError(), ErrorTimeout);
}

TEST_F(Receive, AFailingDeviceReadIsRecorded) {
    sendAndAwait("abc");
    // Every device read fails with EIO. ReadBuffer returns -1 with errno as LastError, and
    // ReadChunk gives "" with the same error and puts nothing into LineBuffer.
    sys::calls().read = [](int, void*, size_t) -> ssize_t {
        errno = EIO;
        return -1;
    };
    char buffer[8];
    EXPECT_EQ(port.ReadBuffer(buffer, 8), -1);
    EXPECT_EQ(port.LastError(), EIO);
    EXPECT_EQ(port.ReadChunk(0), "");
    EXPECT_EQ(port.LastError(), EIO);
    EXPECT_EQ(port.LineBuffer(), "");
}

TEST_F(Receive, ANegativeReadCountIsABadParameter) {
    sendAndAwait("abc");
    char buffer[4];
    // A negative count returns 0 with ErrorBadParameter. No device read happens (no HR_ReadCount),
    // and all 3 bytes stay pending.
    EXPECT_EQ(port.ReadBuffer(buffer, -1), 0);
    EXPECT_EQ(port.LastError(), ErrorBadParameter);
    EXPECT_TRUE(status.values(HR_ReadCount).empty());
    EXPECT_EQ(port.InputCount(), 3) << "nothing was read";
    port.SetRaiseExcept(true);
    // INT32_MIN is refused the same way, and throws once raising is on.
    EXPECT_THROW(port.ReadBuffer(buffer, INT32_MIN), ETervaneError);
    EXPECT_EQ(port.LastError(), ErrorBadParameter);
}

// ReadBuffer reads the device directly. "zz" in LineBuffer is neither returned nor consumed.
TEST_F(Receive, ReadBufferBypassesLineBuffer) {
    sendAndAwait("abc");
    port.SetLineBuffer("zz");
    char buffer[10];
    EXPECT_EQ(port.ReadBuffer(buffer, 10), 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_EQ(port.LineBuffer(), "zz");
    EXPECT_EQ(status.values(HR_ReadCount), std::vector<std::string>{"3"});
}

TEST_F(Receive, ReadByteTakesAWholeChunkAndServesTheRestFromLineBuffer) {
    // One device read takes all three bytes, the first being zero. The returned 0 is data here, so
    // only LastError tells it from a time-out.
    sendAndAwait(std::string("\0bc", 3));
    EXPECT_EQ(port.ReadByte(0), 0);
    EXPECT_EQ(port.LastError(), ErrorNone) << "a zero byte is not a time-out";
    EXPECT_EQ(port.LineBuffer(), "bc");
    EXPECT_EQ(port.ReadByte(0), 'b');
    EXPECT_EQ(port.ReadByte(0), 'c');
    // 'b' and 'c' came from LineBuffer: one device read in all.
    EXPECT_EQ(readCounts(), 1);
    EXPECT_EQ(port.ReadByte(0), 0);
    EXPECT_EQ(port.LastError(), ErrorTimeout);
}

// ---- Counted reads ----

TEST_F(Receive, ReadBufferTimedCutsOnlyTheLastChunk) {
    // Only the 5 asked for are copied from the 8-byte chunk, and "678" goes back to LineBuffer.
    port.SetLineBuffer("12345678");
    char buffer[8] = {};
    EXPECT_EQ(port.ReadBufferTimed(buffer, 5, 0), 5);
    EXPECT_EQ(std::string(buffer, 5), "12345");
    EXPECT_EQ(port.LineBuffer(), "678");
    EXPECT_EQ(port.LastError(), ErrorNone);
}

// A count of 0 still takes one chunk and puts it back whole. With LineBuffer empty it reads the
// device: InputCount drops to 0 and "xyz" lands in LineBuffer.
TEST_F(Receive, ReadBufferTimedOfNothingStillTakesOneChunkAndPutsItBack) {
    char buffer[1];
    port.SetLineBuffer("abc");
    EXPECT_EQ(port.ReadBufferTimed(buffer, 0, 0), 0);
    EXPECT_EQ(port.LineBuffer(), "abc");

    port.SetLineBuffer("");
    sendAndAwait("xyz");
    EXPECT_EQ(port.ReadBufferTimed(buffer, 0, 0), 0);
    EXPECT_EQ(port.LineBuffer(), "xyz");
    EXPECT_EQ(port.InputCount(), 0);
}

TEST_F(Receive, ReadBufferTimedGathersAcrossChunks) {
    port.SetLineBuffer("ab");
    // The peer sends "cd" then "efg" 5ms apart. The read gathers "ab" + "cd" + "ef" across three
    // chunks, and the cut-off "g" stays for the ReadChunk after.
    std::jthread peer([&] {
        std::this_thread::sleep_for(5ms);
        pty.send("cd");
        std::this_thread::sleep_for(5ms);
        pty.send("efg");
    });
    char buffer[6] = {};
    EXPECT_EQ(port.ReadBufferTimed(buffer, 6, 5000), 6);
    EXPECT_EQ(std::string(buffer, 6), "abcdef");
    peer.join();
    EXPECT_EQ(port.ReadChunk(1000), "g");
}

TEST_F(Receive, ReadText) {
    sendAndAwait("abcdef");
    // Lengths 0 and -1 return "" with ErrorNone and leave all 6 bytes pending. ReadText(3, 0) then
    // takes the whole chunk and keeps "def".
    EXPECT_EQ(port.ReadText(0, 0), "");
    EXPECT_EQ(port.ReadText(-1, 0), "");
    EXPECT_EQ(port.LastError(), ErrorNone);
    EXPECT_EQ(port.InputCount(), 6) << "a length of 0 or less reads nothing";
    EXPECT_EQ(port.ReadText(3, 0), "abc");
    EXPECT_EQ(port.LineBuffer(), "def");
}

TEST_F(Receive, AnIncompleteReadTextKeepsItsBytesAtTheFront) {
    // "ab" + "cd" is 4 of the 10 asked for, so it times out with "abcd" kept in order. The next 8
    // bytes make 12: "abcdefghij" out, "kl" left.
    port.SetLineBuffer("ab");
    sendAndAwait("cd");
    EXPECT_EQ(port.ReadText(10, 0), "");
    EXPECT_EQ(port.LastError(), ErrorTimeout);
    EXPECT_EQ(port.LineBuffer(), "abcd");
    sendAndAwait("efghijkl");
    EXPECT_EQ(port.ReadText(10, 0), "abcdefghij");
    EXPECT_EQ(port.LineBuffer(), "kl");
}

TEST_F(Receive, ReadTextDoesNotReserveWhatAHugeLengthPromises) {
    sendAndAwait("xyz");
    // Only 3 bytes ever come for INT32_MAX asked, so the read times out after 20 and keeps "xyz".
    EXPECT_EQ(port.ReadText(INT32_MAX, 20), "");
    EXPECT_EQ(port.LastError(), ErrorTimeout);
    EXPECT_EQ(port.LineBuffer(), "xyz");
}

// ---- ReadUntil ----

TEST_F(Receive, AnEmptyTerminatorReadsNothing) {
    // An empty terminator returns "" with ErrorNone and touches neither "zz" nor the 3 pending
    // device bytes.
    sendAndAwait("abc");
    port.SetLineBuffer("zz");
    EXPECT_EQ(port.ReadUntil(1000, ""), "");
    EXPECT_EQ(port.LastError(), ErrorNone);
    EXPECT_EQ(port.LineBuffer(), "zz");
    EXPECT_EQ(port.InputCount(), 3);
}

// One table row for LineAssembly: the bytes sent, the lines expected in order, and what LineBuffer
// must hold at the end.
struct LinesCase {
    const char* name;
    bool convert;
    std::string terminator;
    std::vector<std::string> arrivals;  // each read by the line before it
    std::vector<std::string> lines;
    std::string left;
};

// In "plain CR LF" only CR LF ends a line, so "a\rb\nc" is one line and LF CR in "d\n\r" is left
// as data. With conversion, CR, LF, CR LF and LF CR each end one line. CR CR or LF LF is two ends
// with an empty line between. The literal terminator "\n" is searched as given even with
// conversion on, keeping "a\rb".
TEST_F(Receive, LineAssembly) {
    const std::string crlf = "\r\n";
    const LinesCase cases[] = {
        {"plain CR LF", false, crlf, {"a\rb\nc\r\nd\n\r"}, {"a\rb\nc"}, "d\n\r"},
        {"every line end converted", true, crlf, {"a\rb\nc\r\nd\n\r"}, {"a", "b", "c", "d"}, ""},
        {"CR CR and LF LF end two lines", true, crlf, {"a\r\rb\n\nc\r\n"}, {"a", "", "b", "", "c"}, ""},
        {"CR | LF across reads", true, crlf, {"x\r", "\ny\r\n"}, {"x", "y"}, ""},
        {"LF | CR across reads", true, crlf, {"x\n", "\ry\n\r"}, {"x", "y"}, ""},
        {"a lone CR before other data", true, crlf, {"x\r", "z\n"}, {"x", "z"}, ""},
        {"plain search with another terminator", true, "\n", {"a\rb\nc"}, {"a\rb"}, "c"},
        {"first occurrence wins", false, "--", {"a--b--"}, {"a", "b"}, ""},
        {"binary terminator",
         false,
         std::string("\0\xFF", 2),
         {std::string("p\0q\0\xFFr", 6)},
         {std::string("p\0q", 3)},
         "r"},
    };
    for (const LinesCase& c : cases) {
        SCOPED_TRACE(c.name);
        port.SetLineBuffer("");
        port.SetConvertLineEnd(c.convert);
        std::vector<std::string> got;
        // Sends at most one arrival before each read, and goes on while arrivals remain or bytes
        // are buffered; the first failing read ends the row. In "CR | LF across reads", "x\r"
        // gives "x"; the "\n" leading "\ny\r\n" is dropped as the other half, giving "y".
        for (size_t i = 0; i < c.arrivals.size() || port.InputCountBuffered() > 0; ++i) {
            if (i < c.arrivals.size()) sendAndAwait(c.arrivals[i]);
            std::string line = port.ReadUntil(0, c.terminator);
            if (port.LastError() != ErrorNone) break;
            got.push_back(line);
        }
        EXPECT_EQ(got, c.lines);
        EXPECT_EQ(port.LineBuffer(), c.left);
        // At most one half of a line end may be awaited at a time.
        EXPECT_FALSE(port.DropNextLF() && port.DropNextCR());
    }
}

// With conversion, a CR LF or LF CR split between chunks is one line end: the
// half that arrives after its line was handed out goes with it, whatever read
// comes next and also once conversion is off again. Any other byte ends the
// wait for it.
TEST_F(Receive, ALineEndSplitAcrossChunksIsOneLineEnd) {
    struct Case {
        const char* name;
        std::string first;  // read as the line "a"
        bool convertAfter;
        std::string then;
        std::function<std::string()> read;
        std::string expected;
    };
    // Makes a ReadText caller of a fixed length. Each expected result is already pending, so the
    // long time-out is never used when the port behaves as expected.
    auto text = [&](int32_t length) { return [this, length] { return port.ReadText(length, 60000); }; };
    // After "a\r" gave "a", the arriving "\n" (or "\r" after "a\n") is dropped before any read
    // hands out bytes, including once conversion is off. A second CR, or any other byte, ends the
    // wait and stays as data, as in "\rXY" and "X\nY".
    const Case cases[] = {
        {"CR | LF, ReadText", "a\r", true, "\nXY\n", text(2), "XY"},
        {"LF | CR, ReadText", "a\n", true, "\rXY\n", text(2), "XY"},
        {"ReadLine", "a\r", true, "\nXY\n", [&] { return port.ReadLine(60000); }, "XY"},
        {"ReadUntil with another terminator", "a\r", true, "\nXY\n", [&] { return port.ReadUntil(60000, "\n"); }, "XY"},
        {"ReadChunk", "a\r", true, "\nXY\n", [&] { return port.ReadChunk(60000); }, "XY\n"},
        {"ReadByte", "a\r", true, "\nXY\n", [&] { return std::string(1, static_cast<char>(port.ReadByte(60000))); },
         "X"},
        {"conversion off again", "a\r", false, "\nXY\r\n", [&] { return port.ReadLine(60000); }, "XY"},
        {"a CR after a CR is a line end of its own", "a\r", true, "\rXY", text(3), "\rXY"},
        {"another byte ends the wait", "a\r", true, "X\nY", text(3), "X\nY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        port.SetLineBuffer("");
        port.SetConvertLineEnd(true);
        sendAndAwait(c.first);
        // With conversion, the trailing CR ends the line at once and leaves the port awaiting an
        // LF.
        EXPECT_EQ(port.ReadLine(0), "a");
        port.SetConvertLineEnd(c.convertAfter);
        sendAndAwait(c.then);
        EXPECT_EQ(c.read(), c.expected);
        EXPECT_EQ(port.LastError(), ErrorNone);
    }
}

// Discard, a LineBuffer set anew, and Close with Open forget the awaited half.
TEST_F(Receive, AnAwaitedHalfOfALineEndIsForgotten) {
    // Each forgetter must clear DropNextLF, so the next "\n" arrives as data: ReadText(2) gives
    // "\nX".
    const std::pair<const char*, std::function<void()>> forgetters[] = {
        {"Discard", [&] { port.Discard(); }},
        {"SetLineBuffer", [&] { port.SetLineBuffer(""); }},
        {"Close and Open",
         [&] {
             port.Close();
             port.Open(pty.slavePath());
             port.Configure(115200, 8, 'N', 0, false, false);
         }},
    };
    port.SetConvertLineEnd(true);
    for (const auto& [name, forget] : forgetters) {
        SCOPED_TRACE(name);
        sendAndAwait("a\r");
        EXPECT_EQ(port.ReadLine(0), "a");
        EXPECT_TRUE(port.DropNextLF());
        forget();
        EXPECT_FALSE(port.DropNextLF());
        sendAndAwait("\nX");
        EXPECT_EQ(port.ReadText(2, 60000), "\nX");
    }
}

// Both the terminator "--" and CR LF lie split between LineBuffer and the device, so the search
// must span the join: "ab-" + "-cd" gives "ab" and leaves "cd".
TEST_F(Receive, ATerminatorSplitAcrossChunksIsFound) {
    port.SetLineBuffer("ab-");
    sendAndAwait("-cd");
    EXPECT_EQ(port.ReadUntil(1000, "--"), "ab");
    EXPECT_EQ(port.LineBuffer(), "cd");
    port.SetLineBuffer("x\r");
    sendAndAwait("\n");
    EXPECT_EQ(port.ReadLine(1000), "x");
}

// MaxLineLength bounds each line by its own length: a short line is never
// refused for what follows it, and a line over the bound gives one
// ErrorLineTooLong and goes with its line end, never handed out, so every read
// moves on to the next line.
TEST_F(Receive, MaxLineLength) {
    // One read of a MaxLineLength case: which call, its result, its error and what LineBuffer
    // holds after it.
    struct Read {
        bool line;  // ReadLine, else ReadUntil with CR LF
        std::string result;
        int32_t error;
        std::string left;
    };
    struct Case {
        const char* name;
        int32_t max;
        bool convert;
        std::string arrives;  // in one write
        std::vector<Read> reads;
    };
    // A line of exactly the bound passes, so the bound is inclusive. With -1, "ab\r\n\r\ncd" gives
    // three ErrorLineTooLong. The first removes "ab\r\n", leaving "\r\ncd". The second removes the
    // empty line and its end, leaving "cd". The third removes "cd", which has no line end yet.
    const Case cases[] = {
        {"two short lines in one chunk",
         10,
         false,
         "abcdef\r\nghijkl\r\n",
         {{true, "abcdef", ErrorNone, "ghijkl\r\n"}, {true, "ghijkl", ErrorNone, ""}}},
        {"a short line and more", 4, false, "ab\r\ncd", {{false, "ab", ErrorNone, "cd"}}},
        {"a line of exactly the bound", 4, false, "abcd\r\nefgh", {{false, "abcd", ErrorNone, "efgh"}}},
        {"ReadUntil drops a long line and moves on",
         4,
         false,
         "abcdef\r\ngh\r\n",
         {{false, "", ErrorLineTooLong, "gh\r\n"}, {false, "gh", ErrorNone, ""}}},
        {"ReadLine drops a long line and moves on",
         4,
         false,
         "abcdef\r\ngh\r\n",
         {{true, "", ErrorLineTooLong, "gh\r\n"}, {true, "gh", ErrorNone, ""}}},
        {"converted line ends",
         4,
         true,
         "abcdef\rgh\n",
         {{true, "", ErrorLineTooLong, "gh\n"}, {true, "gh", ErrorNone, ""}}},
        {"a long line without its line end yet goes at once", 4, false, "abcdef", {{false, "", ErrorLineTooLong, ""}}},
        {"a negative bound refuses every line",
         -1,
         false,
         "ab\r\n\r\ncd",
         {{false, "", ErrorLineTooLong, "\r\ncd"},
          {false, "", ErrorLineTooLong, "cd"},
          {false, "", ErrorLineTooLong, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        port.SetLineBuffer("");
        port.SetMaxLineLength(c.max);
        port.SetConvertLineEnd(c.convert);
        sendAndAwait(c.arrives);
        for (const Read& r : c.reads) {
            // A generous time-out: a read that waits for it would mean a line end was missed.
            EXPECT_EQ(r.line ? port.ReadLine(60000) : port.ReadUntil(60000, "\r\n"), r.result);
            EXPECT_EQ(port.LastError(), r.error);
            EXPECT_EQ(port.LineBuffer(), r.left);
        }
    }
}

// A line found too long before its line end has come is dropped as the rest
// of it arrives, its line end split between reads or not, and the reads go on
// with the line after it as soon as that has come: every read moves on.
TEST_F(Receive, AnOverLongLineIsDroppedUpToItsLineEndWhenItComes) {
    // After "abcdef" starts a drop, each case sends `later` one piece per read. Pieces before the
    // line end are consumed as a time-out. The line end ends the drop even when split across
    // reads, as "-", "=", "-" make "-=-", and "next" follows.
    struct Case {
        const char* name;
        bool convert;
        std::string terminator;
        std::vector<std::string> later;  // each sent after the read before it
    };
    const Case cases[] = {
        {"line end in one piece", false, "\r\n", {"gh\r\nnext\r\n"}},
        {"line end split", false, "\r\n", {"gh\r", "\nnext\r\n"}},
        {"a CR alone is no CR LF", false, "\r\n", {"\r", "x\r", "\nnext\r\n"}},
        {"terminator split into three", false, "-=-", {"-", "=", "-next-=-"}},
        {"converted, CR and LF apart", true, "\r\n", {"\r", "\nnext\n"}},
        {"converted, a lone LF", true, "\r\n", {"gh\nnext\r\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        port.SetLineBuffer("");
        port.SetMaxLineLength(4);
        port.SetConvertLineEnd(c.convert);
        sendAndAwait("abcdef");
        EXPECT_EQ(port.ReadUntil(0, c.terminator), "");
        EXPECT_EQ(port.LastError(), ErrorLineTooLong);
        EXPECT_EQ(port.LineBuffer(), "");
        for (size_t i = 0; i < c.later.size(); ++i) {
            sendAndAwait(c.later[i]);
            // The last piece is read by the final ReadUntil below, which finds "next" already
            // pending.
            if (i + 1 == c.later.size()) break;
            // Nothing to hand out yet: a time-out that takes what came.
            EXPECT_EQ(port.ReadUntil(0, c.terminator), "");
            EXPECT_EQ(port.LastError(), ErrorTimeout);
            EXPECT_EQ(port.LineBuffer(), "");
            EXPECT_EQ(port.InputCount(), 0);
        }
        EXPECT_EQ(port.ReadUntil(60000, c.terminator), "next");
        EXPECT_EQ(port.LastError(), ErrorNone);
        EXPECT_EQ(port.LineBuffer(), "");
    }
}

TEST_F(Receive, ALineOfExactlyTheBoundWhoseLineEndComesLaterIsHandedOut) {
    port.SetMaxLineLength(4);
    // The trailing CR may start a CR LF, so "abcd" is not yet over the bound of 4. It waits, and
    // becomes a line of exactly the bound once the LF comes.
    sendAndAwait("abcd\r");
    EXPECT_EQ(port.ReadLine(0), "");
    EXPECT_EQ(port.LastError(), ErrorTimeout);
    sendAndAwait("\nef");
    EXPECT_EQ(port.ReadLine(60000), "abcd");
    EXPECT_EQ(port.LastError(), ErrorNone);
    EXPECT_EQ(port.LineBuffer(), "ef");
}

// Every timed read finishes a drop before it hands anything out; Discard and
// a LineBuffer set anew end it.
TEST_F(Receive, ReadsAfterAnOverLongLineSkipItsRest) {
    // Puts an over-long line straight into LineBuffer so ReadLine(0) starts a drop with nothing
    // pending.
    auto startDrop = [&] {
        port.SetLineBuffer("abcdef");
        EXPECT_EQ(port.ReadLine(0), "");
        EXPECT_EQ(port.LastError(), ErrorLineTooLong);
    };
    port.SetMaxLineLength(4);
    char buffer[2];
    // Every read must skip "gh\r\n" and give "XY". The ReadByte case returns 'X' and then takes
    // the "Y" it buffered. ReadUntil does not return its terminator, so "Y" is appended back.
    const std::pair<const char*, std::function<std::string()>> reads[] = {
        {"ReadText", [&] { return port.ReadText(2, 60000); }},
        {"ReadChunk", [&] { return port.ReadChunk(60000); }},
        {"ReadByte",
         [&] {
             std::string first(1, static_cast<char>(port.ReadByte(60000)));
             return first + port.ReadChunk(0);
         }},
        {"ReadBufferTimed",
         [&] { return std::string(buffer, static_cast<size_t>(port.ReadBufferTimed(buffer, 2, 60000))); }},
        {"ReadUntil", [&] { return port.ReadUntil(60000, "Y") + "Y"; }},
    };
    for (const auto& [name, read] : reads) {
        SCOPED_TRACE(name);
        startDrop();
        sendAndAwait("gh\r\nXY");
        EXPECT_EQ(read(), "XY");
        EXPECT_EQ(port.LastError(), ErrorNone);
    }
    SCOPED_TRACE("ended");
    startDrop();
    // Discard ends the drop, so "gh\r\n" after it is a whole line. A LineBuffer set anew ends it
    // too, so "ij\r\n" is read at once.
    port.Discard();
    sendAndAwait("gh\r\n");
    EXPECT_EQ(port.ReadLine(60000), "gh");
    startDrop();
    port.SetLineBuffer("ij\r\n");
    EXPECT_EQ(port.ReadLine(0), "ij");
}

// ---- Nothing received is lost when an exception leaves ----

// What raised reads gathered stays for the next read; only a line over
// MaxLineLength goes, with its line end, and nothing after it.
TEST_F(Receive, RaisedReadsKeepWhatTheyGathered) {
    port.SetRaiseExcept(true);
    // Runs one raising read, requires an ETervaneError carrying `error`, then checks what
    // LineBuffer kept.
    auto expectKept = [&](const char* what, auto read, const std::string& kept, int32_t error) {
        SCOPED_TRACE(what);
        try {
            read();
            ADD_FAILURE() << "no exception";
        } catch (const ETervaneError& e) {
            EXPECT_EQ(e.ErrorNumber, error);
        }
        EXPECT_EQ(port.LineBuffer(), kept);
    };
    char buffer[10];
    port.SetLineBuffer("ab");
    sendAndAwait("cd");
    // "ab" + "cd" with no line end: the exception leaves "abcd" buffered. The ReadBufferTimed
    // after it adds "ef" and times out short of 10, keeping all 6 bytes in LineBuffer.
    expectKept(
        "ReadUntil", [&] { port.ReadUntil(0, "\r\n"); }, "abcd", ErrorTimeout);
    sendAndAwait("ef");
    expectKept(
        "ReadBufferTimed", [&] { port.ReadBufferTimed(buffer, 10, 0); }, "abcdef", ErrorTimeout);
    port.SetMaxLineLength(4);
    port.SetLineBuffer("abcdef");
    // With no line end, the over-long line goes at once and the drop goes on. So "gh\r\n" sent
    // later is skipped and ReadLine gives "ij".
    expectKept(
        "ReadUntil over MaxLineLength without a line end", [&] { port.ReadUntil(0, "\r\n"); }, "", ErrorLineTooLong);
    sendAndAwait("gh\r\nij\r\n");
    EXPECT_EQ(port.ReadLine(0), "ij");
    // Here the line end is present, so the drop stops there and "gh" after it stays.
    port.SetLineBuffer("abcdef\r\ngh");
    expectKept(
        "ReadUntil of a line over MaxLineLength", [&] { port.ReadUntil(0, "\r\n"); }, "gh", ErrorLineTooLong);
    port.SetLineBuffer("abcdef\r\ngh");
    expectKept(
        "ReadLine of a line over MaxLineLength", [&] { port.ReadLine(0); }, "gh", ErrorLineTooLong);
}

TEST_F(Receive, StatusHooksAroundADeviceReadLoseNothing) {
    // A hook may replace LineBuffer while a read is under way, or throw after it.
    port.SetOnStatus([](TBlockSerial& sender, THookSerialReason reason, const std::string&) {
        if (reason == HR_ReadCount) sender.SetLineBuffer("");
    });
    sendAndAwait("fresh");
    EXPECT_EQ(port.ReadChunk(1000), "fresh");

    port.SetOnStatus([](TBlockSerial&, THookSerialReason reason, const std::string&) {
        if (reason == HR_ReadCount) throw std::runtime_error("hook");
    });
    sendAndAwait("kept");
    // The hook throws after the read; the exception leaves ReadLine and the bytes read so far stay
    // in LineBuffer.
    EXPECT_THROW(port.ReadLine(1000), std::runtime_error);
    EXPECT_EQ(port.LineBuffer(), "kept");
}

TEST_F(Receive, ALineEndThatAHookPutsIntoLineBufferIsFoundAtOnce) {
    // The first pass searches "abc"; the hook then replaces it during the
    // device read with bytes whose line end lies before where the search had
    // come to.
    for (bool convert : {false, true}) {
        SCOPED_TRACE(convert ? "converted" : "plain");
        port.SetConvertLineEnd(convert);
        port.SetLineBuffer("abc");
        sendAndAwait("zz");
        bool replaced = false;
        port.SetOnStatus([&](TBlockSerial& sender, THookSerialReason reason, const std::string&) {
            if (reason == HR_ReadCount && !replaced) {
                replaced = true;
                sender.SetLineBuffer("x\r\ny");
            }
        });
        // "x\r\ny" from the hook with the device's "zz" appended after it gives "x" and leaves
        // "yzz". The line end is found though it lies before where the search over "abc" had
        // reached.
        EXPECT_EQ(port.ReadLine(0), "x");
        EXPECT_EQ(port.LastError(), ErrorNone);
        EXPECT_EQ(port.LineBuffer(), "yzz");
    }
}

// ---- A vanished device ----

TEST_F(Receive, AHungUpDeviceEndsReadsWithItsError) {
    // Once the peer hangs up, each read ends with EIO despite a 60000 time-out, and ReadByte
    // throws when raising.
    pty.hangUp();
    EXPECT_EQ(port.ReadChunk(60000), "");
    EXPECT_EQ(port.LastError(), EIO);
    EXPECT_EQ(port.ReadLine(60000), "");
    EXPECT_EQ(port.LastError(), EIO);
    EXPECT_EQ(port.ReadText(5, 60000), "");
    EXPECT_EQ(port.LastError(), EIO);
    port.SetRaiseExcept(true);
    EXPECT_THROW(port.ReadByte(60000), ETervaneError);
}

// ---- Counts ----

TEST_F(Receive, InputCountBufferedPrefersLineBuffer) {
    sendAndAwait("0123456789");
    port.SetLineBuffer("abc");
    // Answers LineBuffer's size when it is non-empty (3, not 3 + 10). Only an empty LineBuffer
    // gives the device's pending count.
    EXPECT_EQ(port.InputCountBuffered(), 3);
    port.SetLineBuffer("");
    EXPECT_EQ(port.InputCountBuffered(), 10);
}

// ---- Time-outs, on a scripted device and clock ----

class Timed : public Receive {
protected:
    void SetUp() override {
        Receive::SetUp();
        device.installInput();
        // The scripted line arrives as "ab", "cd" and "\r\n" at 0, 40 and 80 on the device's
        // clock.
        device.arrive(0, "ab");
        device.arrive(40, "cd");
        device.arrive(80, "\r\n");
    }
    MemoryDevice device;
};

TEST_F(Timed, InterPacketTimeoutBoundsEachWait) {
    // Inter-packet time-out, on unless turned off, bounds each gap: every gap is 40 < 50, so the
    // line completes though it takes 80.
    EXPECT_EQ(port.ReadLine(50), "abcd");
    EXPECT_EQ(port.LastError(), ErrorNone);
}

TEST_F(Timed, WithoutInterPacketTimeoutTheTimeOutBoundsTheWholeRead) {
    port.SetInterPacketTimeout(false);
    // Off, 50 bounds the whole read. It ends at Start + 50, after "cd" came at 40, and keeps
    // "abcd".
    EXPECT_EQ(port.ReadLine(50), "");
    EXPECT_EQ(port.LastError(), ErrorTimeout);
    EXPECT_EQ(port.LineBuffer(), "abcd");
    EXPECT_EQ(device.now(), MemoryDevice::Start + 50);

    MemoryDevice again;
    again.installInput();
    again.arrive(0, "ab");
    again.arrive(40, "cd");
    again.arrive(80, "ef");
    port.SetLineBuffer("");
    char buffer[6] = {};
    // A second scripted device sends "ab", "cd", "ef". After 50 only 4 of 6 are copied, and the
    // count returned is those 4.
    EXPECT_EQ(port.ReadBufferTimed(buffer, 6, 50), 4) << "the bytes copied so far";
    EXPECT_EQ(port.LastError(), ErrorTimeout);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
}

TEST_F(Timed, WithoutInterPacketTimeoutMinusOneIsOneUnlimitedWait) {
    MemoryDevice late;
    late.installInput();
    late.arrive(1000, "ab");
    late.arrive(2000, "cd\r\n");
    port.SetInterPacketTimeout(false);
    // With inter-packet off, -1 means one unlimited wait, not an unlimited read. It returns after
    // "ab" arrives at 1000 with ErrorTimeout, and "ab" kept.
    EXPECT_EQ(port.ReadLine(-1), "");
    EXPECT_EQ(port.LastError(), ErrorTimeout);
    EXPECT_EQ(port.LineBuffer(), "ab");
    EXPECT_EQ(late.now(), MemoryDevice::Start + 1000);
}

TEST_F(Timed, AWallClockJumpDoesNotEndATimedReadEarly) {
    struct Jump {
        const char* name;
        std::function<uint32_t(int64_t)> wall;
    };
    const int64_t start = MemoryDevice::Start;
    // For its first 10 of device time each wall function gives one value, afterwards another, so
    // the wall clock jumps once early in the read. ReadLine(100) and ReadText(6, 100) must both
    // still get everything that arrives by 40.
    const Jump jumps[] = {
        {"midnight",
         [start](int64_t t) { return t - start < 10 ? 86'399'990u : static_cast<uint32_t>(t - start - 10); }},
        {"clock set an hour ahead",
         [start](int64_t t) { return static_cast<uint32_t>(t + (t - start < 10 ? 0 : 3'600'000)); }},
        {"clock set an hour back",
         [start](int64_t t) { return static_cast<uint32_t>(t + (t - start < 10 ? 3'600'000 : 0)); }},
    };
    port.SetInterPacketTimeout(false);
    for (const Jump& j : jumps) {
        SCOPED_TRACE(j.name);
        for (int what = 0; what < 2; ++what) {
            MemoryDevice fresh;
            fresh.installInput();
            fresh.setWallClock(j.wall);
            fresh.arrive(0, "ab");
            fresh.arrive(20, "cd");
            fresh.arrive(40, "\r\n");
            port.SetLineBuffer("");
            if (what == 0) {
                EXPECT_EQ(port.ReadLine(100), "abcd");
            } else {
                EXPECT_EQ(port.ReadText(6, 100), "abcd\r\n");
            }
            EXPECT_EQ(port.LastError(), ErrorNone);
        }
    }
}

// The storage a device read fills stays valid whatever the status hook does to
// LineBuffer before the read (HR_Wait, from the limiter) or after it
// (HR_ReadCount): the sanitizer build (tools/check-sanitizers) reports a write
// into freed memory. Each replacement is longer than a short string holds, so
// it frees the storage before it.
TEST_F(Receive, AHookThatReplacesLineBufferAroundAReadLosesNothing) {
    MemoryDevice device;
    device.installInput();
    const std::string a(100, 'a'), b(100, 'b'), c(100, 'c'), wait(64, 'W'), count(64, 'R');
    device.arrive(0, a);
    device.arrive(10, b + "\r\n");
    device.arrive(20, c);
    // The hook appends 64 bytes at HR_Wait (before a device read) and at HR_ReadCount (after it).
    // The device bytes land after both. The ReadText length is 64 + 64 + 100 = 228.
    port.SetBandwidthLimit(1000);  // every read after the first waits for the one before
    port.SetOnStatus([&](TBlockSerial& sender, THookSerialReason reason, const std::string&) {
        if (reason == HR_Wait) sender.SetLineBuffer(sender.LineBuffer() + wait);
        if (reason == HR_ReadCount) sender.SetLineBuffer(sender.LineBuffer() + count);
    });
    EXPECT_EQ(port.ReadChunk(1000), count + a);
    EXPECT_EQ(port.ReadLine(1000), wait + count + b);
    EXPECT_EQ(port.ReadText(228, 1000), wait + count + c);
    EXPECT_EQ(port.LastError(), ErrorNone);
    EXPECT_EQ(port.LineBuffer(), "");
}

// ---- Every timed read reads the device through the virtual ReadBuffer ----

// A subclass that logs what its device reads bring, and its ReadUntil calls.
class LoggingPort : public TBlockSerial {
public:
    // Records each positive count of bytes a device read brings.
    int32_t ReadBuffer(void* buffer, int32_t count) override {
        int32_t got = TBlockSerial::ReadBuffer(buffer, count);
        if (got > 0) seen.append(static_cast<const char*>(buffer), static_cast<size_t>(got));
        return got;
    }
    // Counts ReadUntil calls that reach the override.
    std::string ReadUntil(int32_t timeout, const std::string& terminator) override {
        ++readUntilCalls;
        return TBlockSerial::ReadUntil(timeout, terminator);
    }
    std::string seen;
    int readUntilCalls = 0;
};

TEST(ReadThroughOverrides, ASubclassSeesTheBytesOfEveryTimedRead) {
    Pty pty;
    LoggingPort port;
    port.SetLinuxLock(false);
    port.Open(pty.slavePath());
    ASSERT_TRUE(port.IsOpen()) << port.LastErrorText();
    port.Configure(115200, 8, 'N', 0, false, false);
    struct Case {
        const char* name;
        std::string arrives;
        std::function<std::string()> read;
        std::string result;
    };
    char timed[5] = {};
    // Each case must leave `seen` equal to exactly the bytes sent: every timed read, the ReadInt32
    // and ReadBlock cases included, reads the device through the overridden ReadBuffer.
    const Case cases[] = {
        {"ReadLine", "line\r\n", [&] { return port.ReadLine(5000); }, "line"},
        {"ReadText", "text", [&] { return port.ReadText(4, 5000); }, "text"},
        {"ReadChunk", "chunk", [&] { return port.ReadChunk(5000); }, "chunk"},
        {"ReadByte", "b", [&] { return std::string(1, static_cast<char>(port.ReadByte(5000))); }, "b"},
        {"ReadBufferTimed", "timed",
         [&] { return std::string(timed, static_cast<size_t>(port.ReadBufferTimed(timed, 5, 5000))); }, "timed"},
        {"ReadInt32", std::string("\x2A\0\0\0", 4), [&] { return std::to_string(port.ReadInt32(5000)); }, "42"},
        {"ReadBlock", std::string("\x03\0\0\0abc", 7), [&] { return port.ReadBlock(5000); }, "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        port.seen.clear();
        pty.send(c.arrives);
        // All of it pending first, so that a chunk read takes it in one piece.
        for (int i = 0; i < 5000 && port.InputCount() < static_cast<int32_t>(c.arrives.size()); ++i)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(c.read(), c.result);
        EXPECT_EQ(port.LastError(), ErrorNone);
        EXPECT_EQ(port.seen, c.arrives);
        EXPECT_EQ(port.LineBuffer(), "");
    }
    // Only the ReadLine case calls ReadUntil, and it reaches the override.
    EXPECT_EQ(port.readUntilCalls, 1) << "ReadLine goes through ReadUntil";
}

// ---- Readiness ----

TEST_F(Receive, WaitReadableSeesPendingBytes) {
    sendAndAwait("a");
    // With a byte pending, even an unlimited wait answers at once. Each wait makes one status
    // report of its own kind.
    EXPECT_TRUE(port.WaitReadable(-1));
    EXPECT_EQ(status.values(HR_CanRead).size(), 1u);
    EXPECT_TRUE(port.WaitWritable(0));
    EXPECT_EQ(status.values(HR_CanWrite).size(), 1u);
}

TEST_F(Receive, WaitReadableBufferedWithLineBufferAsksNothing) {
    // Sets LastError to ErrorTimeout first so the check below can show the buffered wait leaves it
    // untouched.
    port.ReadChunk(0);
    ASSERT_EQ(port.LastError(), ErrorTimeout);
    int polls = 0;
    sys::calls().poll = [&](pollfd*, nfds_t, int) {
        ++polls;
        return 0;
    };
    port.SetLineBuffer("x");
    status.calls.clear();
    // A non-empty LineBuffer answers true without a poll or a status report, even for an unlimited
    // wait.
    EXPECT_TRUE(port.WaitReadableBuffered(-1));
    EXPECT_EQ(polls, 0);
    EXPECT_TRUE(status.calls.empty());
    EXPECT_EQ(port.LastError(), ErrorTimeout) << "LastError is left as it was";
}

// -1 is the only negative time-out accepted; -2, -1000 and INT32_MIN each give false with EINVAL.
TEST_F(Receive, WaitsRejectNegativeTimeOutsOtherThanMinusOne) {
    for (bool write : {false, true}) {
        for (int32_t timeout : {-2, -1000, INT32_MIN}) {
            SCOPED_TRACE(timeout);
            EXPECT_FALSE(write ? port.WaitWritable(timeout) : port.WaitReadable(timeout));
            EXPECT_EQ(port.LastError(), EINVAL);
        }
    }
    port.SetRaiseExcept(true);
    EXPECT_THROW(port.WaitReadable(-2), ETervaneError);
}

TEST_F(Receive, ASignalDuringAWaitIsNoAnswer) {
    sendAndAwait("a");
    int calls = 0;
    // Only the first poll fails with EINTR. WaitReadable must poll again and report the pending
    // byte with ErrorNone.
    sys::calls().poll = [&](pollfd* fds, nfds_t count, int timeout) {
        if (++calls == 1) {
            errno = EINTR;
            return -1;
        }
        return ::poll(fds, count, timeout);
    };
    EXPECT_TRUE(port.WaitReadable(1000));
    EXPECT_EQ(port.LastError(), ErrorNone);
}

TEST_F(Receive, AFailedWaitIsRecorded) {
    sys::calls().poll = [](pollfd*, nfds_t, int) {
        errno = ENOMEM;
        return -1;
    };
    EXPECT_FALSE(port.WaitWritable(0));
    EXPECT_EQ(port.LastError(), ENOMEM);
    // Inside a chunk read the failed wait shows as a time-out.
    EXPECT_EQ(port.ReadChunk(0), "");
    EXPECT_EQ(port.LastError(), ErrorTimeout);
}

TEST_F(Receive, AWaitOnADescriptorThatIsNotOpenFails) {
    int open = port.Handle();
    // A duplicate that is closed at once gives a descriptor number that is not open.
    int notOpen = fcntl(open, F_DUPFD_CLOEXEC, 0);
    ASSERT_NE(notOpen, -1);
    close(notOpen);
    port.SetHandle(notOpen);
    for (bool write : {false, true}) {
        EXPECT_FALSE(write ? port.WaitWritable(0) : port.WaitReadable(0));
        EXPECT_EQ(port.LastError(), EBADF);
    }
    // The failing waits made no status report.
    EXPECT_TRUE(status.calls.empty());
    port.SetHandle(open);
}

TEST_F(Receive, DescriptorsFrom1024OnAreWatched) {
    // Duplicates the port to a descriptor at 1024 or above; the test is skipped when the process
    // cannot get one.
    int high = fcntl(port.Handle(), F_DUPFD_CLOEXEC, 1024);
    if (high == -1) GTEST_SKIP() << "no descriptor above 1024 here: " << std::strerror(errno);
    int low = port.Handle();
    port.SetHandle(high);
    EXPECT_FALSE(port.WaitReadable(0));
    EXPECT_EQ(port.LastError(), ErrorNone);
    pty.send("z");
    EXPECT_TRUE(port.WaitReadable(5000));
    EXPECT_TRUE(port.WaitWritable(5000));
    EXPECT_EQ(port.ReadChunk(5000), "z");
    // Puts the original handle back, then closes the high copy.
    port.SetHandle(low);
    close(high);
}

// ---- The system calls of a gathering read ahead of the device ----

// The receiving system calls through the seam, a letter each: c the pending
// count, w a wait, r a read. Installed over a device already in place.
class ReceiveCallLog {
public:
    // Each seam function is wrapped to log its letter and then call the function it replaced. So
    // the device must be in place before this is built.
    ReceiveCallLog() {
        sys::Calls& c = sys::calls();
        c.inputPending = [this, real = c.inputPending](int fd, int* count) {
            calls_ += 'c';
            return real(fd, count);
        };
        c.poll = [this, real = c.poll](pollfd* fds, nfds_t n, int timeoutMs) {
            calls_ += 'w';
            return real(fds, n, timeoutMs);
        };
        c.read = [this, real = c.read](int fd, void* buffer, size_t count) {
            calls_ += 'r';
            return real(fd, buffer, count);
        };
    }
    // The wrappers capture `this`, so a copy would still log into the original.
    ReceiveCallLog(const ReceiveCallLog&) = delete;
    ReceiveCallLog& operator=(const ReceiveCallLog&) = delete;
    // The calls since the last take.
    std::string take() { return std::exchange(calls_, {}); }

private:
    // Letters logged since the last take(), in call order.
    std::string calls_;
};

TEST(ReceiveCalls, AReadAheadOfTheDeviceAsksTheCountOnceAPiece) {
    struct Row {
        const char* name;
        bool hook;                                // a status hook is set
        std::function<bool(TBlockSerial&)> read;  // true when it gave the ten bytes
        // Ten one-byte pieces cost ten waits and ten reads. Without a hook only the first piece is
        // counted twice (1 + 10). With a hook the count comes before each wait and again before
        // each read (2 × 10).
        int32_t counts;                           // pending-count requests, beside one wait and one read a piece
    };
    const Row rows[] = {
        {"line: the first piece counted twice, the rest once", false,
         [](TBlockSerial& port) { return port.ReadLine(1000) == "abcdefgh"; }, 1 + 10},
        {"counted read", false,
         [](TBlockSerial& port) {
             char buffer[10];
             return port.ReadBufferTimed(buffer, 10, 1000) == 10 && std::string(buffer, 10) == "abcdefgh\r\n";
         },
         1 + 10},
        {"line watched by a hook: the count first every time", true,
         [](TBlockSerial& port) { return port.ReadLine(1000) == "abcdefgh"; }, 2 * 10},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        sys::ScopedCalls guard;
        MemoryDevice device;
        TBlockSerial port;
        device.open(port);
        if (r.hook) port.SetOnStatus([](TBlockSerial&, THookSerialReason, const std::string&) {});
        const std::string line = "abcdefgh\r\n";
        // Each byte of "abcdefgh\r\n" arrives alone at times 1 through 10, so a read gets one byte
        // per device read.
        for (size_t i = 0; i < line.size(); ++i) device.arrive(static_cast<int64_t>(i + 1), line.substr(i, 1));
        ReceiveCallLog log;
        EXPECT_TRUE(r.read(port));
        EXPECT_EQ(port.LastError(), ErrorNone);
        const std::string calls = log.take();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), 'w'), 10);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), 'r'), 10);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), 'c'), r.counts);
    }
}

// Lines that arrive one a millisecond from 1 ms on; a reader ahead of them
// finds nothing pending at every read, one behind finds one line.
constexpr int32_t PacedLines = 200;
// Line i arrives at time i, for i from 1 to PacedLines.
void ArrivePaced(MemoryDevice& device) {
    for (int32_t i = 1; i <= PacedLines; ++i) device.arrive(i, "line " + std::to_string(i) + "\r\n");
}

// The calls of the reads a reader ahead of the device makes, read by read.
// Each read that asks for the count first and finds nothing waits (cwcr) and
// starts a run of reads that wait first (wcr), 1, 2, 4 ... 64 long.
std::vector<std::string> AheadCalls(int32_t reads) {
    // The gaps between these reads, minus one, give the wait-first runs. 1→3 leaves read 2, 3→6
    // leaves reads 4–5, then 4, 8, 16, 32 reads, and 70→135 and 135→200 leave 64 each.
    const std::set<int32_t> countFirst = {1, 3, 6, 11, 20, 37, 70, 135, 200};
    std::vector<std::string> calls;
    for (int32_t i = 1; i <= reads; ++i) calls.push_back(countFirst.contains(i) ? "cwcr" : "wcr");
    return calls;
}

TEST(ReceiveCalls, AReaderAheadOfTheDeviceWaitsFirstUntilItFallsBehind) {
    sys::ScopedCalls guard;
    MemoryDevice device;
    TBlockSerial port;
    device.open(port);
    ArrivePaced(device);
    ReceiveCallLog log;
    // A reader behind advances the device clock by 1 before each read, so its line is already
    // pending.
    auto readLines = [&](int32_t from, int32_t to, bool behind) {
        std::vector<std::string> calls;
        for (int32_t i = from; i <= to; ++i) {
            // A reader behind comes back once its line has arrived.
            if (behind) device.advance(1);
            EXPECT_EQ(port.ReadLine(1000), "line " + std::to_string(i));
            calls.push_back(log.take());
        }
        return calls;
    };
    // Three calls a read, and now and then a fourth to find out whether it is still ahead.
    EXPECT_EQ(readLines(1, 20, false), AheadCalls(20));
    // Behind, after the run the last count began (16 reads): the count, then
    // the read, as from the start for a reader behind.
    std::vector<std::string> behind(16, "wcr");
    // Reads 21–36 finish the 16-read run begun at read 20. Reads 37–120, 84 of them, then count
    // first and find the line, so no wait: "cr".
    behind.resize(100, "cr");
    EXPECT_EQ(readLines(21, 120, true), behind);
    EXPECT_EQ(port.LastError(), ErrorNone);
}

TEST(ReceiveCalls, ReadsAheadOfTheDeviceOrBehindIt) {
    struct Row {
        const char* name;
        bool behind;  // the reader comes back once its line has arrived
        std::function<void(TBlockSerial&)> watch;
        std::vector<std::string> calls;  // read by read
    };
    const Row rows[] = {
        {"ahead: one call more than the wait and the read", false, {}, AheadCalls(PacedLines)},
        {"behind: the count and the read", true, {}, std::vector<std::string>(PacedLines, "cr")},
        // Every step is seen there: the count comes first, whatever it found last time.
        {"ahead, watched by a hook", false,
         [](TBlockSerial& port) { port.SetOnStatus([](TBlockSerial&, THookSerialReason, const std::string&) {}); },
         std::vector<std::string>(PacedLines, "cwcr")},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        sys::ScopedCalls guard;
        MemoryDevice device;
        TBlockSerial port;
        device.open(port);
        if (r.watch) r.watch(port);
        ArrivePaced(device);
        ReceiveCallLog log;
        std::vector<std::string> calls;
        for (int32_t i = 1; i <= PacedLines; ++i) {
            if (r.behind) device.advance(1);
            ASSERT_EQ(port.ReadLine(1000), "line " + std::to_string(i));
            calls.push_back(log.take());
        }
        EXPECT_EQ(calls, r.calls);
    }
}

TEST(ReceiveCalls, ASubclassIsAskedForTheCountFirst) {
    // An empty subclass counts first on every read ("cwcr"), unlike TBlockSerial itself, whose
    // second read is "wcr".
    struct Subclass : TBlockSerial {};
    sys::ScopedCalls guard;
    MemoryDevice device;
    Subclass port;
    device.open(port);
    ArrivePaced(device);
    ReceiveCallLog log;
    for (int32_t i = 1; i <= 10; ++i) {
        ASSERT_EQ(port.ReadLine(1000), "line " + std::to_string(i));
        EXPECT_EQ(log.take(), "cwcr");
    }
}

TEST(ReceiveCalls, AReadThatWaitsFirstEndsAsOneThatCountsFirst) {
    // Each way out of a wait, met by a reader ahead of the device in a run
    // of reads that wait first, as by one that asks for the count first.
    struct Row {
        const char* name;
        int32_t ahead;  // lines read before: 0 makes the last read ask first
        std::string calls, rest;
        int32_t error;
    };
    // Waiting first saves the count only when nothing comes ("w" against "cw"). A piece without a
    // line end is read, then the next wait times out with "par" kept. After a hang-up the count
    // following the wait reports EIO.
    const Row rows[] = {
        {"nothing comes, counted first", 0, "cw", "", ErrorTimeout},
        {"nothing comes, waited first", 1, "w", "", ErrorTimeout},
        {"a piece without a line end, waited first", 1, "wcrw", "par", ErrorTimeout},
        {"hung up, counted first", 0, "cwc", "", EIO},
        {"hung up, waited first", 1, "wc", "", EIO},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        sys::ScopedCalls guard;
        MemoryDevice device;
        TBlockSerial port;
        device.open(port);
        // Lines read first put the last read inside a wait-first run. With ahead 0, the last read
        // is the port's first, which counts first.
        for (int32_t i = 1; i <= r.ahead; ++i) device.arrive(i, "line\r\n");
        for (int32_t i = 1; i <= r.ahead; ++i) ASSERT_EQ(port.ReadLine(1000), "line");
        if (!r.rest.empty()) device.arrive(r.ahead + 1, r.rest);
        if (r.error == EIO) device.hangUpAt(r.ahead + 1);
        ReceiveCallLog log;
        EXPECT_EQ(port.ReadLine(100), "");
        EXPECT_EQ(port.LastError(), r.error);
        EXPECT_EQ(log.take(), r.calls);
        EXPECT_EQ(port.LineBuffer(), r.rest);
    }
}

TEST(ReceiveCalls, AReopenedPortAsksForTheCountFirst) {
    sys::ScopedCalls guard;
    MemoryDevice device;
    TBlockSerial port;
    device.open(port);
    ArrivePaced(device);
    ASSERT_EQ(port.ReadLine(1000), "line 1");
    port.Close();
    port.Open("/dev/ttyMEMORY");
    ASSERT_TRUE(port.IsOpen());
    ReceiveCallLog log;
    // Without the reopen this second read would be "wcr", as AheadCalls(2) gives; reopening starts
    // over with the count.
    EXPECT_EQ(port.ReadLine(1000), "line 2");
    EXPECT_EQ(log.take(), "cwcr");
}

TEST(WaitClosed, AnUnlimitedWaitOnAClosedPortReturnsAtOnce) {
    TBlockSerial port;
    // On a closed port unlimited waits give false with ErrorNotOpen at once. A zero WaitWritable
    // gives false but leaves ErrorNone.
    EXPECT_FALSE(port.WaitReadable(-1));
    EXPECT_EQ(port.LastError(), ErrorNotOpen);
    EXPECT_FALSE(port.WaitWritable(-1));
    EXPECT_EQ(port.LastError(), ErrorNotOpen);
    EXPECT_FALSE(port.WaitWritable(0));
    EXPECT_EQ(port.LastError(), ErrorNone);
}

TEST(ReceiveClosed, EveryReadReturnsEmptyAndLeavesLineBuffer) {
    TBlockSerial port;
    port.SetLineBuffer("zz");
    char buffer[4];
    // Every read of a closed port returns nothing with ErrorNotOpen. Even ReadChunk, which
    // elsewhere serves LineBuffer first, leaves "zz" where it is.
    EXPECT_EQ(port.ReadBuffer(buffer, 4), 0);
    EXPECT_EQ(port.ReadBufferTimed(buffer, 4, 0), 0);
    EXPECT_EQ(port.ReadText(2, 0), "");
    EXPECT_EQ(port.ReadChunk(0), "");
    EXPECT_EQ(port.ReadByte(0), 0);
    EXPECT_EQ(port.ReadUntil(0, "z"), "");
    EXPECT_EQ(port.ReadLine(0), "");
    EXPECT_EQ(port.LastError(), ErrorNotOpen);
    EXPECT_EQ(port.LineBuffer(), "zz");
    port.SetRaiseExcept(true);
    EXPECT_THROW(port.ReadChunk(0), ETervaneError);
}

}  // namespace
}  // namespace tervane::test
