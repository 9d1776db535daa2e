// Opening and closing without device locks (LinuxLock off); the lock file is
// the business of LockFileTest, which runs in its own mount namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "FakeLines.h"
#include "Pty.h"
#include "StatusJournal.h"
#include "Sys.h"
#include "tervane/BlockSerial.h"

namespace tervane {
namespace {

TEST(ParsePortNumber, Table) {
    const std::vector<std::pair<std::string, int32_t>> cases = {
        {"COM1", 0},        {"com4", 3},         {"Com12", 11},
        {"COM", -1},        {"COMX", -1},        {"COM0", -1},
        {"COM 5", 4},       {"COM+2", 1},        {"COM5 ", -1},
        {"COM-3", -4},      {"/dev/ttyS2", 2},   {"/dev/ttys2", 2},
        {"/DEV/TTYS1", 1},  {"/dev/ttyS007", 7}, {"/dev/ttyS", -1},
        {"/dev/ttyS 3", 3}, {"/dev/ttyS2x", -1}, {"/dev/ttyUSB0", -1},
        {"", -1},           {"ttyS1", -1},       {"COM99999999999", -1},
    };
    TBlockSerial port;
    for (const auto& [name, number] : cases) {
        // Parsing "COM3" first leaves 2 as the stored number, so a name that names no port must
        // set the number back to -1 itself rather than keep the earlier 2.
        port.ParsePortNumber("COM3");
        port.ParsePortNumber(name);
        // The table's numbering: "COMn" gives n minus one, "/dev/ttySn" gives n, and letter case
        // is ignored. A leading space or sign is taken, but a trailing space or suffix is not.
        // "COM-3" gives -4, and a number too big to read gives -1.
        EXPECT_EQ(port.PortNumber(), number) << '"' << name << '"';
    }
}

TEST(ParsePortNumber, NumberThatCannotBeDecrementedNamesNoPort) {
    TBlockSerial port;
    // Taking one from the lowest int32_t would overflow, so only a negative result is demanded
    // here, not an exact value.
    port.ParsePortNumber("COM-2147483648");
    EXPECT_LT(port.PortNumber(), 0);
}

using test::Status;

// A pty as the device, its modem lines played by a fake, and every line,
// flush and close call journalled in order.
class PortTest : public ::testing::Test {
protected:
    // Wraps flush, close and open so each is journalled and then forwarded to the calls saved in
    // real. The modem lines go to the fake, which writes "get" and "set" entries into the same
    // journal, so one vector shows the order of every step.
    void SetUp() override {
        lines.journal = &journal;
        lines.install();
        sys::calls().flush = [this](int fd, int queues) {
            // The queue selector is journalled as its raw number, and the tests compare that
            // number as it stands.
            journal.push_back("flush " + std::to_string(queues));
            return real.flush(fd, queues);
        };
        sys::calls().close = [this](int fd) {
            journal.push_back("close " + std::to_string(fd));
            return real.close(fd);
        };
        sys::calls().open = [this](const char* path, int flags, mode_t mode) {
            opened.emplace_back(path, flags);
            return real.open(path, flags, mode);
        };
        // With the lock off, Open creates no lock file, though LockFilePath is still worked out.
        port.SetLinuxLock(false);
        // Every status hook call from the port is recorded in statuses.calls as a reason and a
        // value.
        statuses.attach(port);
    }
    // Tests often leave raising on; turning it off here means the fixture's port is destroyed with
    // errors recorded rather than raised.
    void TearDown() override { port.SetRaiseExcept(false); }

    // Serves every open from the pty, whatever the path: no real device is touched.
    void openEverythingAsThePty(int error = 0) {
        // The path and flags are still recorded, so tests can check the rewritten device name. A
        // nonzero error makes every open fail with that errno, and no descriptor ever exists.
        sys::calls().open = [this, error](const char* path, int flags, mode_t) {
            opened.emplace_back(path, flags);
            if (error) {
                errno = error;
                return -1;
            }
            // The caller's flags are not used here, so flag checks go through the real open
            // instead.
            return ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        };
    }

    // Before the guard: the pty closes once the real calls are back.
    test::Pty pty;
    sys::ScopedCalls guard;
    // Members are set up in declaration order, so this copies the calls once the guard exists and
    // before SetUp replaces them. The wrapping hooks forward to this copy.
    const sys::Calls real = sys::calls();
    test::FakeLines lines;
    std::vector<std::string> journal;
    std::vector<std::pair<std::string, int>> opened;
    test::StatusJournal statuses;
    // Declared last, so it is destroyed first: its destructor's close still runs through the
    // journalling hooks and reaches the live statuses.
    TBlockSerial port;
};

TEST_F(PortTest, PortNamesAreRewrittenToTheirDevice) {
    struct Case {
        std::string name, device;
        int32_t portNumber;
        std::string lockPath;
    };
    // Lock names take what follows the first "/dev/" in the device, or else the whole path. For
    // example, "/tmp/dev/ttyTry" gives "ttyTry", "/dev/x/dev/y" gives "x_dev_y", and "/tmp/ttyTry"
    // gives "_tmp_ttyTry".
    const Case cases[] = {
        {"COM1", "/dev/ttyS0", 0, "/var/lock/LCK..ttyS0"},
        {"com4", "/dev/ttyS3", 3, "/var/lock/LCK..ttyS3"},
        {"/dev/ttys3", "/dev/ttyS3", 3, "/var/lock/LCK..ttyS3"},
        {"/dev/ttyS007", "/dev/ttyS7", 7, "/var/lock/LCK..ttyS7"},
        {"/dev/ttyUSB0", "/dev/ttyUSB0", -1, "/var/lock/LCK..ttyUSB0"},
        {"COM0", "COM0", -1, "/var/lock/LCK..COM0"},
        // Each "/" of a name in a folder becomes "_".
        {"/dev/serial/by-id/usb-FTDI_FT232R-if00-port0", "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0", -1,
         "/var/lock/LCK..serial_by-id_usb-FTDI_FT232R-if00-port0"},
        {"/dev/pts/3", "/dev/pts/3", -1, "/var/lock/LCK..pts_3"},
        {"/tmp/dev/ttyTry", "/tmp/dev/ttyTry", -1, "/var/lock/LCK..ttyTry"},
        {"/tmp/ttyTry", "/tmp/ttyTry", -1, "/var/lock/LCK.._tmp_ttyTry"},
        {"/dev/x/dev/y", "/dev/x/dev/y", -1, "/var/lock/LCK..x_dev_y"},
    };
    openEverythingAsThePty();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The journals are cleared on each pass, so every case must open exactly once by itself.
        opened.clear();
        statuses.calls.clear();
        port.Open(c.name);
        ASSERT_TRUE(port.IsOpen());
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(opened[0].first, c.device);
        EXPECT_EQ(port.Device(), c.device);
        EXPECT_EQ(port.PortNumber(), c.portNumber);
        EXPECT_EQ(port.LockFilePath(), c.lockPath);
        // The connect report carries the rewritten device, not the name the caller passed.
        EXPECT_EQ(statuses.calls, (std::vector<Status>{{HR_Connect, c.device}}));
        port.Close();
        // Close forgets the number but keeps the device name.
        EXPECT_EQ(port.PortNumber(), -1);
        EXPECT_EQ(port.Device(), c.device);
    }
}

TEST_F(PortTest, FailedOpenKeepsTheParsedNumberAndReportsNothing) {
    openEverythingAsThePty(ENOENT);
    port.SetLineBuffer("stale");
    // COM2 is parsed before the open fails, so the device and number stay at "/dev/ttyS1" and 1.
    port.Open("COM2");
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.Handle(), -1);
    EXPECT_EQ(port.LastError(), ENOENT);
    EXPECT_EQ(port.Device(), "/dev/ttyS1");
    EXPECT_EQ(port.PortNumber(), 1);
    // The line buffer is emptied even though the open fails.
    EXPECT_EQ(port.LineBuffer(), "");
    EXPECT_TRUE(statuses.calls.empty());
    // No descriptor was obtained, so there is no line step and nothing to close.
    EXPECT_TRUE(journal.empty());  // no line step, no close
}

TEST_F(PortTest, MissingDeviceRecordsErrno) {
    std::string missing = pty.slavePath() + "-missing";
    // A real open of a path that does not exist, so LastError comes from the errno that open sets.
    port.Open(missing);
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.LastError(), ENOENT);
    EXPECT_EQ(port.Device(), missing);
    EXPECT_TRUE(statuses.calls.empty());

    port.SetRaiseExcept(true);
    try {
        port.Open(missing);
        FAIL() << "no exception";
    } catch (const ETervaneError& error) {
        // The exception carries the same errno that is recorded without raising. A failed open
        // reports no status either way.
        EXPECT_EQ(error.ErrorNumber, ENOENT);
    }
    EXPECT_TRUE(statuses.calls.empty());
}

TEST_F(PortTest, OpenNeverBlocksNorTakesAControllingTerminal) {
    port.Open(pty.slavePath());
    ASSERT_TRUE(port.IsOpen()) << port.LastErrorText();
    ASSERT_EQ(opened.size(), 1u);
    int flags = opened[0].second;
    EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
    EXPECT_EQ(flags & O_DSYNC, O_DSYNC);
    EXPECT_EQ(flags & O_NOCTTY, O_NOCTTY);
    EXPECT_EQ(flags & O_CLOEXEC, O_CLOEXEC);
    EXPECT_EQ(flags & O_NONBLOCK, O_NONBLOCK);
    // No O_CREAT, so a missing device is never made into a plain file.
    EXPECT_EQ(flags & O_CREAT, 0);
    // The port itself works blocking.
    int now = fcntl(port.Handle(), F_GETFL);
    ASSERT_NE(now, -1);
    EXPECT_EQ(now & O_NONBLOCK, 0);
    EXPECT_EQ(now & O_ACCMODE, O_RDWR);
    EXPECT_EQ(fcntl(port.Handle(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST_F(PortTest, DescriptorThatStaysNonBlockingIsGivenBack) {
    // Only the step that clears non-blocking fails. The open itself succeeds, so a descriptor
    // exists and must be closed.
    sys::calls().clearNonBlocking = [](int) {
        errno = EIO;
        return -1;
    };
    port.Open(pty.slavePath());
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.Handle(), -1);
    EXPECT_EQ(port.LastError(), EIO);
    ASSERT_EQ(journal.size(), 1u);
    // Only the close is journalled: the port gives the descriptor back before any line or flush
    // step.
    EXPECT_EQ(journal[0].rfind("close ", 0), 0u);
    EXPECT_TRUE(statuses.calls.empty());
}

TEST_F(PortTest, OpenRaisesRtsAndDtrThenFlushes) {
    // The fake starts with CTS alone, so each set is seen to keep the bits it has just read.
    lines.lines = ModemLineCts;
    port.SetLineBuffer("stale");
    port.SetError(ErrorTimeout);
    port.Open(pty.slavePath());
    ASSERT_TRUE(port.IsOpen());
    EXPECT_GE(port.Handle(), 0);
    EXPECT_EQ(port.LastError(), 0);
    EXPECT_EQ(port.LineBuffer(), "");
    EXPECT_EQ(port.Device(), pty.slavePath());
    EXPECT_EQ(port.PortNumber(), -1);
    // Worked out: the first set adds RTS to CTS, and the second adds DTR to that. Each set follows
    // a fresh get, then the flush comes last.
    const int rts = ModemLineCts | ModemLineRts, both = rts | ModemLineDtr;
    EXPECT_EQ(journal, (std::vector<std::string>{"get", "set " + std::to_string(rts), "get",
                                                 "set " + std::to_string(both), "flush 2"}));
    EXPECT_EQ(statuses.calls, (std::vector<Status>{{HR_Connect, pty.slavePath()}}));
    // The descriptor is the device: what the port writes reaches the peer.
    ASSERT_EQ(::write(port.Handle(), "hi", 2), 2);
    EXPECT_EQ(pty.receive(2), "hi");
}

TEST_F(PortTest, SecondOpenChangesNothing) {
    port.Open(pty.slavePath());
    ASSERT_TRUE(port.IsOpen());
    int handle = port.Handle();
    statuses.calls.clear();
    journal.clear();
    port.SetLineBuffer("kept");
    // A second Open is refused outright: no parse of "COM1", no open, no line step and no report.
    // The number stays -1 and the buffer stays "kept".
    port.Open("COM1");
    EXPECT_EQ(port.LastError(), ErrorAlreadyOpen);
    EXPECT_TRUE(port.IsOpen());
    EXPECT_EQ(port.Handle(), handle);
    EXPECT_EQ(port.Device(), pty.slavePath());
    EXPECT_EQ(port.PortNumber(), -1);
    EXPECT_EQ(port.LineBuffer(), "kept");
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_TRUE(journal.empty());
    EXPECT_TRUE(statuses.calls.empty());

    port.SetRaiseExcept(true);
    try {
        port.Open(pty.slavePath());
        FAIL() << "no exception";
    } catch (const ETervaneError& error) {
        EXPECT_EQ(error.ErrorNumber, ErrorAlreadyOpen);
    }
    // With raising on, the refusal still leaves the first descriptor in place.
    EXPECT_EQ(port.Handle(), handle);
}

TEST_F(PortTest, ControlLinesDownClosesAgainAndStillReports) {
    openEverythingAsThePty();
    // The fake shows CTS only, so when DSR is tested it is found down.
    port.SetTestDSR(true);
    lines.lines = ModemLineCts;
    port.Open("COM3");
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.LastError(), ErrorNoAnswer);
    EXPECT_EQ(port.Handle(), -1);
    // COM3 would give 2, but a failed DSR test resets the number to -1 while the device name
    // stays.
    EXPECT_EQ(port.PortNumber(), -1);
    EXPECT_EQ(port.Device(), "/dev/ttyS2");
    // The DSR read comes before the RTS and DTR steps, so neither of them runs.
    ASSERT_EQ(journal.size(), 2u);  // the DSR read, then the descriptor goes
    EXPECT_EQ(journal[0], "get");
    EXPECT_EQ(journal[1].rfind("close ", 0), 0u);
    // Without raising, the connect report is still made even though the port ends closed.
    EXPECT_EQ(statuses.calls, (std::vector<Status>{{HR_Connect, "/dev/ttyS2"}}));
}

TEST_F(PortTest, ControlLinesDownRaisesBeforeReporting) {
    openEverythingAsThePty();
    port.SetTestDSR(true);
    port.SetRaiseExcept(true);
    try {
        port.Open("COM3");
        FAIL() << "no exception";
    } catch (const ETervaneError& error) {
        EXPECT_EQ(error.ErrorNumber, ErrorNoAnswer);
    }
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.Handle(), -1);
    // With raising on, the exception leaves Open before the report, so no status is recorded.
    EXPECT_TRUE(statuses.calls.empty());
}

TEST_F(PortTest, FailedLineStepRaisesWithThePortOpen) {
    // Every modem-line read fails, so the first line step of Open fails.
    lines.readError = EIO;
    port.SetRaiseExcept(true);
    EXPECT_THROW(port.Open(pty.slavePath()), ETervaneError);
    // A failed RTS or DTR step that raises does not close the port, unlike a failed DSR test. The
    // caller must close it.
    EXPECT_TRUE(port.IsOpen());
    EXPECT_GE(port.Handle(), 0);
    EXPECT_TRUE(statuses.calls.empty());
    // Raising is turned off first, so this Close records rather than throws.
    port.SetRaiseExcept(false);
    port.Close();
    EXPECT_FALSE(port.IsOpen());
}

TEST_F(PortTest, RaisingControlLineTestLeavesNoDescriptor) {
    lines.readError = EIO;
    port.SetTestDSR(true);
    port.SetRaiseExcept(true);
    EXPECT_THROW(port.Open(pty.slavePath()), ETervaneError);
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.Handle(), -1);
    EXPECT_EQ(port.PortNumber(), -1);
    // A failed read during the DSR test closes the descriptor before the raise.
    EXPECT_EQ(journal.back().rfind("close ", 0), 0u);
}

TEST_F(PortTest, WithoutRaiseExceptTheFlushDecidesTheOutcome) {
    lines.readError = ENOTTY;
    // The line steps fail without raising, and the flush that follows succeeds, leaving LastError
    // at 0.
    port.Open(pty.slavePath());
    EXPECT_TRUE(port.IsOpen());
    EXPECT_EQ(port.LastError(), 0);
}

TEST_F(PortTest, CloseOfANeverOpenedPortMakesNoCall) {
    // An empty Calls set means any system call made by Close would fail the test, which proves no
    // descriptor is touched.
    sys::calls() = sys::Calls{};  // any system call would throw
    port.SetError(ErrorTimeout);
    port.Close();
    EXPECT_EQ(port.LastError(), 0);
    EXPECT_EQ(port.Handle(), -1);
    EXPECT_EQ(port.PortNumber(), -1);
    // Close still reports, with an empty device name, and clears the stored error.
    EXPECT_EQ(statuses.calls, (std::vector<Status>{{HR_SerialClose, ""}}));
}

TEST_F(PortTest, CloseFlushesDropsRtsThenDtrAndCloses) {
    port.Open(pty.slavePath());
    ASSERT_TRUE(port.IsOpen());
    int handle = port.Handle();
    journal.clear();
    statuses.calls.clear();
    port.SetLineBuffer("left");
    port.SetError(ErrorTimeout);
    port.Close();
    const int dtr = ModemLineDtr;
    // The order is a flush, then RTS dropped while DTR is kept, then DTR dropped, then the close
    // of the same handle.
    EXPECT_EQ(journal, (std::vector<std::string>{"flush 2", "get", "set " + std::to_string(dtr), "get", "set 0",
                                                 "close " + std::to_string(handle)}));
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.Handle(), -1);
    EXPECT_EQ(port.LastError(), 0);
    EXPECT_EQ(port.LineBuffer(), "");
    // As after any Close, the line buffer and error are cleared but the device name is kept.
    EXPECT_EQ(port.Device(), pty.slavePath());
    EXPECT_EQ(statuses.calls, (std::vector<Status>{{HR_SerialClose, pty.slavePath()}}));

    // The same object opens again.
    port.Open(pty.slavePath());
    EXPECT_TRUE(port.IsOpen());
}

TEST_F(PortTest, DeviceWithoutModemLinesOpensAndClosesWithRaiseExcept) {
    // The pty's own answer to the line requests: ENOTTY.
    sys::calls().getModemLines = real.getModemLines;
    sys::calls().setModemLines = real.setModemLines;
    port.SetRaiseExcept(true);
    // With raising on, a device that has no modem lines still opens. ENOTTY from the line steps is
    // tolerated, and LastError ends as ErrorNone.
    EXPECT_NO_THROW(port.Open(pty.slavePath()));
    ASSERT_TRUE(port.IsOpen());
    EXPECT_EQ(port.LastError(), ErrorNone);
    EXPECT_EQ(journal, std::vector<std::string>{"flush 2"});  // the steps after the lines ran
    EXPECT_EQ(statuses.calls, (std::vector<Status>{{HR_Connect, pty.slavePath()}}));

    // The caller's own line requests still fail, recorded and raised.
    try {
        // Line calls made by the caller are not tolerated: ENOTTY is raised, or recorded when
        // raising is off.
        port.SetRtsState(true);
        FAIL() << "no exception";
    } catch (const ETervaneError& error) {
        EXPECT_EQ(error.ErrorNumber, ENOTTY);
    }
    EXPECT_THROW(port.GetCtsState(), ETervaneError);
    port.SetRaiseExcept(false);
    port.GetCtsState();
    EXPECT_EQ(port.LastError(), ENOTTY);

    port.SetRaiseExcept(true);
    int handle = port.Handle();
    journal.clear();
    // Close tolerates ENOTTY from its line steps the same way Open does.
    EXPECT_NO_THROW(port.Close());
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.LastError(), ErrorNone);
    EXPECT_EQ(journal, (std::vector<std::string>{"flush 2", "close " + std::to_string(handle)}));
}

// A pulled adapter: the flush and the line requests fail with EIO.
TEST_F(PortTest, CloseOfAGoneDeviceGivesItBackThenRaisesTheFirstFailure) {
    // Shared with the hook, which the port's destructor calls after this body.
    auto errorInHook = std::make_shared<int32_t>(-1);
    // The lambda holds its own share of the counter, so the pointer stays valid when the fixture
    // port's destructor calls the hook after this test body.
    port.SetOnStatus([this, errorInHook](TBlockSerial& sender, THookSerialReason reason, const std::string& value) {
        *errorInHook = sender.LastError();
        statuses.calls.push_back({reason, value});
    });
    for (bool raise : {true, false}) {
        SCOPED_TRACE(raise ? "RaiseExcept" : "no RaiseExcept");
        // Restores a working flush and line reads so each pass opens normally.
        lines.readError = 0;
        sys::calls().flush = real.flush;
        port.SetRaiseExcept(false);
        port.Open(pty.slavePath());
        ASSERT_TRUE(port.IsOpen());
        const int handle = port.Handle();
        statuses.calls.clear();
        journal.clear();
        sys::calls().flush = [this](int, int) {
            journal.push_back("flush failed");
            errno = EIO;
            return -1;
        };
        // The line reads fail too, but the flush's EIO happens first and is the error Close
        // raises.
        lines.readError = ENXIO;  // a later failure: not the one raised
        port.SetRaiseExcept(raise);
        *errorInHook = -1;
        int32_t raised = ErrorNone;
        try {
            port.Close();
        } catch (const ETervaneError& error) {
            raised = error.ErrorNumber;
        }
        EXPECT_EQ(raised, raise ? EIO : ErrorNone);
        EXPECT_EQ(port.LastError(), raise ? EIO : ErrorNone);
        // The hook runs after the error is settled, so it sees the final LastError.
        EXPECT_EQ(*errorInHook, port.LastError());
        // Every step ran (a line step that raises at its read writes nothing), and the descriptor went.
        std::vector<std::string> expected =
            raise ? std::vector<std::string>{"flush failed", "get", "get"}
                  : std::vector<std::string>{"flush failed", "get", "set 0", "get", "set 0"};
        expected.push_back("close " + std::to_string(handle));
        EXPECT_EQ(journal, expected);
        // F_GETFD failing on the handle proves the descriptor was really closed, not just
        // forgotten.
        EXPECT_EQ(fcntl(handle, F_GETFD), -1);
        EXPECT_FALSE(port.IsOpen());
        EXPECT_EQ(port.Handle(), -1);
        EXPECT_EQ(port.PortNumber(), -1);
        EXPECT_EQ(statuses.calls, (std::vector<Status>{{HR_SerialClose, pty.slavePath()}}));
    }
}

TEST_F(PortTest, DestructionClosesAndReports) {
    std::vector<Status> seen;
    int handle = -1;
    {
        // A second port also uses the global call hooks, so its steps land in the same journal.
        TBlockSerial other;
        other.SetLinuxLock(false);
        other.SetOnStatus([&](TBlockSerial&, THookSerialReason reason, const std::string& value) {
            seen.push_back({reason, value});
        });
        other.Open(pty.slavePath());
        ASSERT_TRUE(other.IsOpen());
        handle = other.Handle();
        journal.clear();
    }
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.back(), "close " + std::to_string(handle));
    // Destruction reports a close after the connect, with the device name.
    EXPECT_EQ(seen, (std::vector<Status>{{HR_Connect, pty.slavePath()}, {HR_SerialClose, pty.slavePath()}}));
}

TEST_F(PortTest, DestructionNeverLetsAnExceptionOut) {
    // A line step of Close raising, and the status hook throwing at its end.
    for (bool lineStepFails : {true, false}) {
        SCOPED_TRACE(lineStepFails ? "line step fails" : "hook throws");
        int handle = -1;
        lines.readError = 0;
        {
            TBlockSerial other;
            other.SetLinuxLock(false);
            other.Open(pty.slavePath());
            ASSERT_TRUE(other.IsOpen());
            handle = other.Handle();
            // Raising is turned on so that the destructor's Close has something to throw, in
            // either pass.
            other.SetRaiseExcept(true);
            if (lineStepFails) lines.readError = EIO;
            other.SetOnStatus(
                [](TBlockSerial&, THookSerialReason, const std::string&) { throw std::logic_error("hook"); });
            journal.clear();
        }
        // Whichever failure happens, the descriptor is closed exactly once and no exception leaves
        // the block.
        EXPECT_EQ(std::count(journal.begin(), journal.end(), "close " + std::to_string(handle)), 1);
    }
}

TEST_F(PortTest, AForkedChildOnlyClosesItsCopyOfTheDevice) {
    for (bool byDestruction : {false, true}) {
        SCOPED_TRACE(byDestruction ? "destructor" : "Close");
        auto parent = std::make_unique<TBlockSerial>();
        parent->SetLinuxLock(false);
        parent->Open(pty.slavePath());
        ASSERT_TRUE(parent->IsOpen());
        // Kept from the programs a child runs.
        EXPECT_TRUE(fcntl(parent->Handle(), F_GETFD) & FD_CLOEXEC);
        // The bytes are sent and polled for before the fork, so the parent's input queue holds
        // them at that point.
        pty.send("queued");
        pollfd arrived{parent->Handle(), POLLIN, 0};
        ASSERT_EQ(poll(&arrived, 1, 5000), 1);
        journal.clear();

        // The child has its own copy of the journal, which starts empty.
        pid_t child = fork();
        if (child == 0) {
            // Neither a flush nor a line change: the child's journal holds its close alone.
            const std::string close = "close " + std::to_string(parent->Handle());
            // In the child, Close and destruction give back only the child's copy of the
            // descriptor. Neither flushes nor changes the lines, so the device the parent shares
            // is left alone.
            if (byDestruction) parent.reset();
            else parent->Close();
            // _exit reports the check through the exit status without running the test framework's
            // exit handlers in the child.
            _exit(journal == std::vector<std::string>{close} ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

        // The parent's port is as it was, its input still queued.
        EXPECT_TRUE(parent->IsOpen());
        // The six queued bytes are still there, which shows the child flushed nothing.
        EXPECT_EQ(parent->ReadText(6, 1000), "queued");
        EXPECT_EQ(parent->LastError(), ErrorNone);
    }
}

}  // namespace
}  // namespace tervane
