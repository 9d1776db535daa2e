// The port object as created, error codes and texts, the status hook, the
// transfer guards and the tick arithmetic.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "FakeLines.h"
#include "Pty.h"
#include "Sys.h"
#include "tervane/BlockSerial.h"

namespace tervane {
namespace {

// The defaults pinned here are what every other test relies on when it leaves a property alone;
// LinuxLock starting true, for example, is why the pty tests call SetLinuxLock(false) before Open.
TEST(PortObject, NewObjectHoldsEveryDefaultAndTouchesNothing) {
    // Declared outside the inner block, so it outlives the port, and the port's destructor also
    // runs under the emptied table set just below.
    sys::ScopedCalls guard;
    // An empty table: any system call made while the object lives or dies throws.
    sys::calls() = sys::Calls{};
    {
        // Scoped so that construction, every getter and destruction all happen while the empty
        // call table is in force.
        TBlockSerial port;
        EXPECT_FALSE(port.OnStatus());
        EXPECT_EQ(port.Handle(), -1);
        EXPECT_EQ(port.Tag(), 0);
        EXPECT_EQ(port.Device(), "");
        EXPECT_EQ(port.LastError(), 0);
        EXPECT_EQ(port.LastErrorText(), "OK");
        EXPECT_EQ(port.LineBuffer(), "");
        EXPECT_FALSE(port.RaiseExcept());
        EXPECT_EQ(port.InputBufferSize(), 4096);
        EXPECT_EQ(port.ModemLines(), 0u);
        EXPECT_FALSE(port.RtsToggle());
        EXPECT_EQ(port.DeadlockTimeout(), 30000);
        EXPECT_FALSE(port.IsOpen());
        EXPECT_FALSE(port.TestDSR());
        EXPECT_FALSE(port.TestCTS());
        EXPECT_FALSE(port.DropNextLF());
        EXPECT_FALSE(port.DropNextCR());
        EXPECT_EQ(port.MaxLineLength(), 0);
        EXPECT_TRUE(port.LinuxLock());
        EXPECT_EQ(port.SendBandwidth(), 0);
        EXPECT_EQ(port.NextSendTick(), 0u);
        EXPECT_EQ(port.ReceiveBandwidth(), 0);
        EXPECT_EQ(port.NextReceiveTick(), 0u);
        EXPECT_FALSE(port.ConvertLineEnd());
        EXPECT_FALSE(port.ModemResultOk());
        EXPECT_EQ(port.AtTimeout(), 1000);
        EXPECT_TRUE(port.InterPacketTimeout());
        EXPECT_EQ(port.PortNumber(), -1);
        // Both structs are compared byte for byte against value-initialized ones, so every field
        // must start out zero, including fields that have no getter.
        const TLineSettings zeroSettings{};
        EXPECT_EQ(std::memcmp(&port.LineSettings(), &zeroSettings, sizeof zeroSettings), 0);
        const TTermios zeroTermios{};
        EXPECT_EQ(std::memcmp(&port.Termios(), &zeroTermios, sizeof zeroTermios), 0);
    }
}

TEST(PortObject, VersionText) {
    TBlockSerial port;
    EXPECT_EQ(port.VersionText(), "Tervane 7.6.0");
}

TEST(ErrorDesc, FixedTexts) {
    const std::vector<std::pair<int32_t, std::string>> cases = {
        {ErrorNone, "OK"},
        {ErrorPortOwned, "Port owned by other process"},
        {ErrorAlreadyOpen, "Instance already in use"},
        {ErrorBadParameter, "Wrong parameter at call"},
        {ErrorNotOpen, "Instance not yet connected"},
        {ErrorNoAnswer, "No device answer detected"},
        {ErrorLineTooLong, "Maximal buffer length exceeded"},
        {ErrorTimeout, "Timeout during operation"},
        {ErrorReadFailed, "Reading of data failed"},
        {ErrorFraming, "Receive framing error"},
        {ErrorOverrun, "Receive Overrun Error"},
        {ErrorInputOverflow, "Receive Queue overflow"},
        {ErrorParity, "Receive Parity Error"},
        {ErrorOutputFull, "Tranceive Queue is full"},
    };
    // Streaming the code after a failure shows which entry of the table failed.
    for (const auto& [code, text] : cases) EXPECT_EQ(TBlockSerial::GetErrorDesc(code), text) << code;
}

// ErrorLockFailed, 9990, has no fixed text and falls into the same "Unknown Error (n)" form as
// negative and other large numbers, while small errno values take strerror's text. INT32_MIN
// checks that the most negative number prints in full.
TEST(ErrorDesc, NumbersWithoutDescriptionAndSystemNumbers) {
    EXPECT_EQ(TBlockSerial::GetErrorDesc(ErrorLockFailed), "Unknown Error (9990)");
    EXPECT_EQ(TBlockSerial::GetErrorDesc(-1), "Unknown Error (-1)");
    EXPECT_EQ(TBlockSerial::GetErrorDesc(10004), "Unknown Error (10004)");
    EXPECT_EQ(TBlockSerial::GetErrorDesc(INT32_MIN), "Unknown Error (-2147483648)");
    EXPECT_EQ(TBlockSerial::GetErrorDesc(ENOENT), std::strerror(ENOENT));
    EXPECT_EQ(TBlockSerial::GetErrorDesc(EBADF), std::strerror(EBADF));
}

// CheckResult reads errno only when the result is exactly -1. Any other value, whether 0, a
// positive count or -2, clears the error recorded before and returns 0. For -1 it records errno
// and returns it, so EACCES in gives EACCES out.
TEST(CheckResult, OnlyMinusOneRecordsErrno) {
    TBlockSerial port;
    for (int32_t result : {0, 17, -2}) {
        port.SetError(ErrorTimeout);
        errno = EIO;  // must be ignored: the call did not fail
        EXPECT_EQ(port.CheckResult(result), 0) << result;
        EXPECT_EQ(port.LastError(), 0) << result;
        EXPECT_EQ(port.LastErrorText(), "OK") << result;
    }
    errno = EACCES;
    EXPECT_EQ(port.CheckResult(-1), EACCES);
    EXPECT_EQ(port.LastError(), EACCES);
    EXPECT_EQ(port.LastErrorText(), std::strerror(EACCES));
}

// CheckResult and SetError only record; with RaiseExcept set they still do not throw, unlike
// RaiseError and RaiseIfError below.
TEST(CheckResult, NeverRaises) {
    TBlockSerial port;
    port.SetRaiseExcept(true);
    errno = EIO;
    EXPECT_NO_THROW(port.CheckResult(-1));
    EXPECT_EQ(port.LastError(), EIO);
    EXPECT_NO_THROW(port.SetError(ErrorTimeout));
    EXPECT_EQ(port.LastError(), ErrorTimeout);
}

// A subclass that keeps every result the port hands to CheckResult.
class ResultJournal : public TBlockSerial {
public:
    // CheckResult is virtual, so the port's own calls reach this override. It records the result
    // and then defers to the base, which still updates LastError.
    int32_t CheckResult(int32_t result) override {
        results.push_back(result);
        return TBlockSerial::CheckResult(result);
    }
    // Cleared before each case, so the calls made by Open are not counted.
    std::vector<int32_t> results;
};

// Writes and waits record their system call's outcome through the virtual
// CheckResult, as every other call does, failures with the call's own errno.
TEST(CheckResult, SeesTheOutcomeOfWritesAndWaits) {
    test::Pty pty;
    ResultJournal port;
    port.SetLinuxLock(false);
    port.Open(pty.slavePath());
    ASSERT_TRUE(port.IsOpen()) << port.LastErrorText();
    struct Case {
        const char* name;
        int failure;  // the errno the seam fails the call with; 0: the real call
        std::function<void()> operation;
        std::vector<int32_t> results;
    };
    // As expected here, a whole write hands CheckResult 0 and a failed one -1. Waits hand over the
    // poll count: 1 when the port can write, 0 when there is nothing to read.
    const Case cases[] = {
        {"write", 0, [&] { port.WriteText("abc"); }, {0}},
        {"failed write", EPIPE, [&] { port.WriteText("abc"); }, {-1}},
        {"wait to write", 0, [&] { port.WaitWritable(0); }, {1}},
        {"wait to read, nothing there", 0, [&] { port.WaitReadable(0); }, {0}},
        {"failed wait", ENOMEM, [&] { port.WaitReadable(0); }, {-1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sys::ScopedCalls guard;
        // Both write and poll are replaced in a failing case, so whichever call the operation
        // makes fails with the case's errno.
        if (c.failure != 0) {
            const int failure = c.failure;
            sys::calls().write = [failure](int, const void*, size_t) -> ssize_t {
                errno = failure;
                return -1;
            };
            sys::calls().poll = [failure](pollfd*, nfds_t, int) {
                errno = failure;
                return -1;
            };
        }
        port.results.clear();
        c.operation();
        EXPECT_EQ(port.results, c.results);
        // A case that succeeds expects 0, because a result other than -1 clears the error left by
        // the case before.
        EXPECT_EQ(port.LastError(), c.failure);
    }
}

// ErrorTimeout is 9997; without RaiseExcept the code and its text are recorded and nothing is
// thrown.
TEST(RaiseError, WithoutRaiseExceptOnlyRecords) {
    TBlockSerial port;
    EXPECT_NO_THROW(port.RaiseError(ErrorTimeout));
    EXPECT_EQ(port.LastError(), 9997);
    EXPECT_EQ(port.LastErrorText(), "Timeout during operation");
}

// The exception message reads "Communication error <number>: <text>", and the error stays recorded
// on the port after the throw.
TEST(RaiseError, WithRaiseExceptThrowsAndKeepsTheError) {
    TBlockSerial port;
    port.SetRaiseExcept(true);
    try {
        port.RaiseError(ErrorTimeout);
        FAIL() << "no exception";
    } catch (const ETervaneError& error) {
        EXPECT_STREQ(error.what(), "Communication error 9997: Timeout during operation");
        EXPECT_EQ(error.ErrorNumber, 9997);
        EXPECT_EQ(error.ErrorText, "Timeout during operation");
    }
    EXPECT_EQ(port.LastError(), 9997);
    EXPECT_EQ(port.LastErrorText(), "Timeout during operation");
}

// A recorded errno value raises with strerror's text in place of a fixed one.
TEST(RaiseError, SystemNumbersCarryTheSystemText) {
    TBlockSerial port;
    port.SetRaiseExcept(true);
    port.SetError(ENOENT);
    try {
        port.RaiseIfError();
        FAIL() << "no exception";
    } catch (const ETervaneError& error) {
        EXPECT_EQ(std::string(error.what()), std::string("Communication error 2: ") + std::strerror(ENOENT));
        EXPECT_EQ(error.ErrorNumber, ENOENT);
    }
}

// RaiseIfError throws only when an error is recorded and RaiseExcept is set; either one alone
// stays quiet.
TEST(RaiseError, RaiseIfErrorIsQuietWhenNothingFailed) {
    TBlockSerial port;
    port.SetRaiseExcept(true);
    EXPECT_NO_THROW(port.RaiseIfError());
    port.SetError(ErrorTimeout);
    port.SetRaiseExcept(false);
    EXPECT_NO_THROW(port.RaiseIfError());
}

// One hook call as the hook saw it, kept for checking once the call is over.
struct StatusCall {
    TBlockSerial* sender;
    THookSerialReason reason;
    std::string value;
};

TEST(StatusHook, CalledSynchronouslyWithSenderReasonAndValue) {
    std::vector<StatusCall> calls;  // outlives the port: its destruction reports too
    TBlockSerial port;
    EXPECT_NO_THROW(port.NotifyStatus(HR_Wait, "5"));  // no hook: nothing happens
    port.SetOnStatus([&](TBlockSerial& sender, THookSerialReason reason, const std::string& value) {
        calls.push_back({&sender, reason, value});
    });
    // The value is built with an explicit length of 3, so the check shows it reaches the hook
    // whole rather than cut at the embedded NUL.
    port.NotifyStatus(HR_WriteCount, std::string("1\0x", 3));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].sender, &port);
    EXPECT_EQ(calls[0].reason, HR_WriteCount);
    EXPECT_EQ(calls[0].value, std::string("1\0x", 3));
}

// NotifyStatus does not catch what the hook throws; the hook's exception reaches the caller
// unchanged.
TEST(StatusHook, ExceptionOfTheHookPassesOut) {
    TBlockSerial port;
    port.SetOnStatus([](TBlockSerial&, THookSerialReason, const std::string&) { throw std::logic_error("hook"); });
    EXPECT_THROW(port.NotifyStatus(HR_CanRead, ""), std::logic_error);
    port.SetOnStatus(nullptr);  // destruction reports too
}

// The reason is a one-byte enum with fixed ordinals starting at HR_SerialClose = 0.
TEST(StatusHook, ReasonOrdinals) {
    EXPECT_EQ(sizeof(THookSerialReason), 1u);
    EXPECT_EQ(HR_SerialClose, 0);
    EXPECT_EQ(HR_Connect, 1);
    EXPECT_EQ(HR_CanRead, 2);
    EXPECT_EQ(HR_CanWrite, 3);
    EXPECT_EQ(HR_ReadCount, 4);
    EXPECT_EQ(HR_WriteCount, 5);
    EXPECT_EQ(HR_Wait, 6);
}

// On a closed port PortNotReady returns true and records ErrorNotOpen, or throws that code when
// RaiseExcept is set.
TEST(PortNotReady, ClosedPortRecordsNotOpen) {
    TBlockSerial port;
    EXPECT_TRUE(port.PortNotReady());
    EXPECT_EQ(port.LastError(), ErrorNotOpen);
    EXPECT_EQ(port.LastErrorText(), "Instance not yet connected");
    port.SetRaiseExcept(true);
    try {
        port.PortNotReady();
        FAIL() << "no exception";
    } catch (const ETervaneError& error) {
        EXPECT_EQ(error.ErrorNumber, ErrorNotOpen);
    }
}

// An open pty whose modem lines are played by a fake.
class OpenPort : public ::testing::Test {
protected:
    // The fake is installed before Open so that it answers the modem line reads. Its read count is
    // reset afterwards, so each test counts only its own reads.
    void SetUp() override {
        lines.install();
        port.SetLinuxLock(false);
        port.Open(pty.slavePath());
        ASSERT_TRUE(port.IsOpen()) << port.LastErrorText();
        lines.reads = 0;
    }

    // Members are destroyed in reverse order, so the port goes first, while the fake lines and the
    // replaced calls are still in place.
    sys::ScopedCalls guard;
    test::FakeLines lines;
    test::Pty pty;
    TBlockSerial port;
};

TEST_F(OpenPort, ControlLinesDecideReadiness) {
    struct Case {
        bool testDsr, testCts;
        int word;
        bool ready;
        int reads;
    };
    // DSR is tested before CTS, and a DSR that is down ends the check. With both tested and only
    // CTS up there is one read and the port is not ready; with both up there are two reads and it
    // is ready.
    const Case cases[] = {
        {false, false, 0, true, 0},
        {true, false, ModemLineDsr, true, 1},
        {true, false, ModemLineCts, false, 1},
        {true, true, ModemLineCts, false, 1},  // DSR down: CTS is not read
        {false, true, ModemLineCts, true, 1},
        {false, true, ModemLineDsr, false, 1},
        {true, true, ModemLineDsr | ModemLineCts, true, 2},
        {true, true, ModemLineDsr, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "DSR " << c.testDsr << " CTS " << c.testCts << " word " << c.word);
        port.SetTestDSR(c.testDsr);
        port.SetTestCTS(c.testCts);
        lines.lines = c.word;
        lines.reads = 0;
        EXPECT_EQ(port.ControlLinesReady(), c.ready);
        EXPECT_EQ(lines.reads, c.reads);

        // PortNotReady is the inverse of ControlLinesReady and makes the same reads. Starting from
        // ErrorTimeout shows what it records: ErrorNoAnswer when not ready, nothing when no line
        // was read, and 0 once a line read succeeded.
        lines.reads = 0;
        port.SetError(ErrorTimeout);
        EXPECT_EQ(port.PortNotReady(), !c.ready);
        EXPECT_EQ(lines.reads, c.reads);
        if (!c.ready) EXPECT_EQ(port.LastError(), ErrorNoAnswer);
        else if (c.reads == 0) EXPECT_EQ(port.LastError(), ErrorTimeout);  // left as it was
        else EXPECT_EQ(port.LastError(), 0);                               // the line read succeeded
    }
}

// A missing answer throws ErrorNoAnswer when RaiseExcept is set.
TEST_F(OpenPort, NoAnswerRaisesWithRaiseExcept) {
    port.SetTestDSR(true);
    port.SetRaiseExcept(true);
    lines.lines = 0;
    try {
        port.PortNotReady();
        FAIL() << "no exception";
    } catch (const ETervaneError& error) {
        EXPECT_EQ(error.ErrorNumber, ErrorNoAnswer);
    }
    port.SetRaiseExcept(false);
}

TEST(Tick, DeltaTable) {
    constexpr uint32_t day = 24u * 3600u * 1000u;
    struct Case {
        uint32_t oldTick, newTick, delta;
    };
    // The cases fit the shorter way between two ticks around a circle of 2^32. 300 to 100 gives
    // 200, and 0xFFFFFF00 to 256 gives 512 forward. Local midnight gets no special treatment, so
    // it counts as day - 1200.
    const Case cases[] = {
        {5, 5, 0},
        {100, 250, 150},
        {300, 100, 200},
        {day - 1000, 200, day - 1200},   // across local midnight: counts as a long time
        {0xFFFFFFFFu - 255u, 256, 512},  // the counter passed 2^32
        {0x80000000u + 16u, 0x80000000u, 16},
        {0x7FFFFFFFu, 0x80000000u, 1},
        {0xFFFFFFFFu, 0, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(TickDelta(c.oldTick, c.newTick), c.delta) << c.oldTick << " -> " << c.newTick;
}

// GetTick gives the milliseconds of the local day, so it stays below 86,400,000. Through the seam,
// the day's last millisecond comes back unchanged.
TEST(Tick, MillisecondsOfTheLocalDay) {
    uint32_t tick = GetTick();
    EXPECT_LT(tick, 24u * 3600u * 1000u);
    sys::ScopedCalls guard;
    sys::calls().localMsOfDay = [] { return 86'399'999u; };
    EXPECT_EQ(GetTick(), 86'399'999u);
}

}  // namespace
}  // namespace tervane
