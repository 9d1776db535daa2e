// Modem lines, break, drain and discard, against a fake device: a pty rejects
// the modem-line requests, and failures are shown on demand.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "FakeLines.h"
#include "Sys.h"
#include "tervane/BlockSerial.h"

namespace tervane {
namespace {

constexpr int FakeHandle = 4242;
constexpr int OtherBit = 0x4000;  // a bit the port does not know: carried along

class LinesTest : public ::testing::Test {
protected:
    void SetUp() override {
        lines.install();
        // Each recorder logs the call as "TCSBRK fd argument" and then succeeds or fails as
        // breakError says; Drain and SendBreak both come through here, so the argument alone tells
        // them apart.
        sys::calls().breakOrDrain = [this](int fd, int argument) {
            calls.push_back("TCSBRK " + std::to_string(fd) + " " + std::to_string(argument));
            return fail(breakError);
        };
        sys::calls().flush = [this](int fd, int queues) {
            calls.push_back("TCFLSH " + std::to_string(fd) + " " + std::to_string(queues));
            return fail(flushError);
        };
        // The handle is not a descriptor of this process: it must never reach the real close.
        sys::calls().close = [](int) { return 0; };
        // The port gets a number that is no descriptor of this process, so every recorded call
        // shows "4242" and no real device is touched.
        port.SetHandle(FakeHandle);
    }
    // Raising is switched off before the handle is dropped, so letting go of the handle in
    // teardown cannot throw out of the fixture.
    void TearDown() override {
        port.SetRaiseExcept(false);
        port.SetHandle(-1);
    }
    // Behaves like a failing system call: 0 means success, any other value is put in errno and -1
    // returned, e.g. fail(EIO) gives -1 with errno EIO.
    static int fail(int error) {
        if (error == 0) return 0;
        errno = error;
        return -1;
    }
    // Runs the operation and gives the ErrorNumber of a thrown ETervaneError, or 0 when nothing is
    // thrown; exceptions of any other type pass through.
    template <typename F>
    int32_t raisedNumber(F&& operation) {
        try {
            operation();
        } catch (const ETervaneError& error) {
            return error.ErrorNumber;
        }
        return 0;
    }

    // Members are destroyed in reverse order, so port goes first, before lines and guard.
    sys::ScopedCalls guard;
    test::FakeLines lines;
    std::vector<std::string> calls;
    // The errno the next recorded call fails with; 0 lets it succeed.
    int breakError = 0;
    int flushError = 0;
    TBlockSerial port;
};

// Every getter must go to the device on each call: two calls on one case make exactly two reads,
// with no cached answer.
TEST_F(LinesTest, StateGettersReadTheDeviceEachTime) {
    struct Case {
        const char* name;
        std::function<bool(TBlockSerial&)> get;
        int bit;
    };
    const Case cases[] = {
        {"DSR", [](TBlockSerial& p) { return p.GetDsrState(); }, 0x100},
        {"CTS", [](TBlockSerial& p) { return p.GetCtsState(); }, 0x020},
        {"carrier", [](TBlockSerial& p) { return p.GetCarrierState(); }, 0x040},
        {"ring", [](TBlockSerial& p) { return p.GetRingState(); }, 0x080},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lines.reads = 0;
        // The unknown bit rides along, and ModemLines keeps the whole word as read, not just the
        // tested line.
        lines.lines = c.bit | OtherBit;
        EXPECT_TRUE(c.get(port));
        EXPECT_EQ(port.ModemLines(), static_cast<uint32_t>(c.bit | OtherBit));
        lines.lines = 0x1E6 & ~c.bit;  // every other line up
        EXPECT_FALSE(c.get(port));
        // A second read shows the first answer was not kept for the second call.
        EXPECT_EQ(lines.reads, 2);
        EXPECT_EQ(port.LastError(), 0);
    }
    // Reading a line never writes the word back.
    EXPECT_TRUE(lines.written.empty());
}

TEST_F(LinesTest, ReadModemLinesReturnsAndStoresTheWord) {
    lines.lines = 0x1E6 | OtherBit;
    EXPECT_EQ(port.ReadModemLines(), static_cast<uint32_t>(0x1E6 | OtherBit));
    EXPECT_EQ(port.ModemLines(), static_cast<uint32_t>(0x1E6 | OtherBit));
}

// A setter reads once, changes its one bit and writes the whole word back, keeping other lines and
// unknown bits; it writes even when the bit is already as asked.
TEST_F(LinesTest, SettersWriteBackTheWordJustRead) {
    struct Case {
        const char* name;
        bool dtr;  // SetDtrState, else SetRtsState
        bool value;
        int before, after;
    };
    const int dtr = ModemLineDtr, rts = ModemLineRts, cts = ModemLineCts;
    const Case cases[] = {
        {"DTR on", true, true, rts | cts | OtherBit, dtr | rts | cts | OtherBit},
        {"DTR off", true, false, dtr | rts | OtherBit, rts | OtherBit},
        {"DTR on, already on", true, true, dtr, dtr},
        {"RTS on", false, true, dtr | OtherBit, dtr | rts | OtherBit},
        {"RTS off", false, false, dtr | rts | cts, dtr | cts},
        {"RTS off, already off", false, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lines.lines = c.before;
        lines.reads = 0;
        lines.written.clear();
        if (c.dtr) port.SetDtrState(c.value);
        else port.SetRtsState(c.value);
        EXPECT_EQ(lines.reads, 1);
        EXPECT_EQ(lines.written, std::vector<int>{c.after});
        EXPECT_EQ(port.ModemLines(), static_cast<uint32_t>(c.after));
    }
}

// With the read failing, the setter starts from an empty word, so the write carries only its own
// bit and drops the lines that were up.
TEST_F(LinesTest, FailedReadWritesAWordWithOnlyThatBit) {
    lines.lines = ModemLineDtr | ModemLineRts;
    lines.readError = EIO;
    port.SetDtrState(true);
    EXPECT_EQ(lines.written, std::vector<int>{ModemLineDtr});  // RTS goes off with it
    EXPECT_EQ(port.LastError(), EIO);
    port.SetRtsState(true);
    EXPECT_EQ(lines.written.back(), ModemLineRts);
    EXPECT_EQ(port.ModemLines(), ModemLineRts);
}

// Without raising, a failed read makes the getter return false and leaves the stored word at 0,
// not at the last good read.
TEST_F(LinesTest, FailedReadWithoutRaiseClearsTheWord) {
    lines.lines = 0x1E6;
    port.ReadModemLines();
    lines.readError = EIO;
    EXPECT_FALSE(port.GetDsrState());
    EXPECT_EQ(port.ModemLines(), 0u);
    EXPECT_EQ(port.LastError(), EIO);
}

// The earlier timeout is cleared by the successful read; the failed write is neither recorded nor
// raised, even with raising on.
TEST_F(LinesTest, FailedWriteIsNotRecorded) {
    lines.writeError = EIO;
    port.SetError(ErrorTimeout);
    port.SetRaiseExcept(true);
    EXPECT_NO_THROW(port.SetDtrState(true));
    EXPECT_EQ(port.LastError(), 0);  // the read before it succeeded
    EXPECT_NO_THROW(port.SetRtsState(false));
    EXPECT_EQ(port.LastError(), 0);
}

// With raising on, a failed read throws before any write, and the stored word stays at its last
// good value, unlike the non-raising case above.
TEST_F(LinesTest, FailedReadRaisesBeforeAnythingIsWritten) {
    lines.lines = ModemLineDsr;
    port.ReadModemLines();
    lines.readError = EIO;
    port.SetRaiseExcept(true);
    EXPECT_EQ(raisedNumber([&] { port.GetDsrState(); }), EIO);
    EXPECT_EQ(raisedNumber([&] { port.SetDtrState(true); }), EIO);
    EXPECT_EQ(raisedNumber([&] { port.SetRtsState(false); }), EIO);
    EXPECT_TRUE(lines.written.empty());
    EXPECT_EQ(port.ModemLines(), ModemLineDsr);  // keeps its old value
    EXPECT_EQ(port.LastError(), EIO);
}

// No fixture here: a port that was never given a handle answers every line request with EBADF and
// a zero word.
TEST(ModemLinesClosed, ClosedPortGivesBadDescriptor) {
    TBlockSerial port;
    EXPECT_FALSE(port.GetDsrState());
    EXPECT_FALSE(port.GetCtsState());
    EXPECT_EQ(port.LastError(), EBADF);
    EXPECT_EQ(port.LastErrorText(), TBlockSerial::GetErrorDesc(EBADF));
    EXPECT_EQ(port.ModemLines(), 0u);
    port.SetRaiseExcept(true);
    try {
        port.GetCarrierState();
        FAIL() << "no exception";
    } catch (const ETervaneError& error) {
        EXPECT_EQ(error.ErrorNumber, EBADF);
        EXPECT_STREQ(error.what(), ("Communication error 9: " + TBlockSerial::GetErrorDesc(EBADF)).c_str());
    }
}

// Drain is the break call with argument 1; a success clears an earlier error, and a failure is
// raised when raising is on.
TEST_F(LinesTest, DrainWaitsForOutputAndRaises) {
    port.SetError(ErrorTimeout);
    port.Drain();
    EXPECT_EQ(calls, std::vector<std::string>{"TCSBRK 4242 1"});
    EXPECT_EQ(port.LastError(), 0);
    breakError = EIO;
    port.Drain();
    EXPECT_EQ(port.LastError(), EIO);
    port.SetRaiseExcept(true);
    EXPECT_EQ(raisedNumber([&] { port.Drain(); }), EIO);
}

// Discard flushes with queue selector 2 and also empties the port's own line buffer.
TEST_F(LinesTest, DiscardFlushesBothQueuesAndEmptiesLineBuffer) {
    port.SetLineBuffer("pending");
    port.SetError(ErrorTimeout);
    port.Discard();
    EXPECT_EQ(calls, std::vector<std::string>{"TCFLSH 4242 2"});
    EXPECT_EQ(port.LineBuffer(), "");
    EXPECT_EQ(port.LastError(), 0);
}

// The line buffer is emptied whether the flush succeeds, fails, or throws.
TEST_F(LinesTest, DiscardEmptiesLineBufferEvenWhenTheFlushFails) {
    flushError = EIO;
    port.SetLineBuffer("pending");
    port.Discard();
    EXPECT_EQ(port.LineBuffer(), "");
    EXPECT_EQ(port.LastError(), EIO);

    port.SetLineBuffer("pending");
    port.SetRaiseExcept(true);
    EXPECT_EQ(raisedNumber([&] { port.Discard(); }), EIO);
    EXPECT_EQ(port.LineBuffer(), "");
}

// The duration goes to the call unchanged, negative included; a failure is recorded but never
// raised.
TEST_F(LinesTest, SendBreakPassesTheDurationAndNeverRaises) {
    port.SendBreak(0);
    port.SendBreak(5);
    port.SendBreak(-3);
    EXPECT_EQ(calls, (std::vector<std::string>{"TCSBRK 4242 0", "TCSBRK 4242 5", "TCSBRK 4242 -3"}));
    EXPECT_EQ(port.LastError(), 0);
    breakError = EIO;
    port.SetRaiseExcept(true);
    EXPECT_NO_THROW(port.SendBreak(0));
    EXPECT_EQ(port.LastError(), EIO);
}

// Turning the toggle on reads the lines and writes them back at once with RTS cleared.
TEST_F(LinesTest, RtsToggleOnLowersRtsAtOnce) {
    lines.lines = ModemLineDtr | ModemLineRts;
    port.SetRtsToggle(true);
    EXPECT_TRUE(port.RtsToggle());
    EXPECT_EQ(lines.written, std::vector<int>{ModemLineDtr});
}

// Turning it off only clears the error: no read, no write, and RTS stays up.
TEST_F(LinesTest, RtsToggleOffClearsTheErrorAndLeavesRts) {
    lines.lines = ModemLineRts;
    port.SetRtsToggle(true);
    lines.written.clear();
    lines.reads = 0;
    lines.lines = ModemLineRts;
    port.SetError(ErrorTimeout);
    port.SetRtsToggle(false);
    EXPECT_FALSE(port.RtsToggle());
    EXPECT_EQ(port.LastError(), 0);
    EXPECT_EQ(lines.reads, 0);
    EXPECT_TRUE(lines.written.empty());
}

TEST_F(LinesTest, InputBufferSizeIsOnlyStored) {
    // With the call table emptied, storing the size must make no system call at all.
    sys::calls() = sys::Calls{};  // any system call would throw
    for (int32_t size : {100, 0, -5}) {
        port.SetInputBufferSize(size);
        EXPECT_EQ(port.InputBufferSize(), size);
    }
    port.SetHandle(-1);
}

}  // namespace
}  // namespace tervane
