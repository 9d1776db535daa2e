// The kernel's RS-485 mode through the system-call seam (a pty has none), and
// on a pty, which refuses it.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Bytes.h"
#include "ChildProcess.h"
#include "FakeLines.h"
#include "Pty.h"
#include "Sys.h"
#include "tervane/BlockSerial.h"

namespace tervane {
namespace {

using test::Hex;

// Copies every byte of the record, padding and reserved fields included, so two records compare
// equal only if the whole structure the kernel receives is the same.
std::string Bytes(const serial_rs485& record) {
    return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

// Value-initialisation zeroes the record, so only the flags and the two delays are set. Comparing
// bytes therefore also checks that the port leaves every other field zero.
serial_rs485 Record(uint32_t flags, uint32_t before, uint32_t after) {
    serial_rs485 record{};
    record.flags = flags;
    record.delay_rts_before_send = before;
    record.delay_rts_after_send = after;
    return record;
}

// An RS-485 port played by the seam over a pty: what is handed to the kernel
// is kept, and the read-back answers with what the kernel "kept".
class Rs485Test : public ::testing::Test {
protected:
    // The seam plays the kernel. A set is journalled and its bytes are recorded. It then fails
    // with setError, or it stores the record in kept, where adjust may change it. A get answers
    // with kept.
    void SetUp() override {
        lines.journal = &journal;
        lines.install();
        sys::calls().setRs485 = [this](int, const serial_rs485* record) {
            journal.push_back("set rs485");
            handed.push_back(Bytes(*record));
            // A refused set returns -1 with errno set and leaves kept as it was, so a later
            // read-back would still show the earlier record.
            if (setError != 0) {
                errno = setError;
                return -1;
            }
            kept = *record;
            // The handed bytes are already recorded, so adjust changes only what the port reads
            // back, not what the tests see it hand over.
            if (adjust) adjust(kept);
            return 0;
        };
        sys::calls().getRs485 = [this](int, serial_rs485* record) {
            journal.push_back("get rs485");
            *record = kept;
            return 0;
        };
        port.SetLinuxLock(false);
    }
    void TearDown() override { port.SetRaiseExcept(false); }

    test::Pty pty;
    sys::ScopedCalls guard;
    test::FakeLines lines;
    std::vector<std::string> journal;
    std::vector<std::string> handed;
    // The record the fake kernel holds. It starts zeroed, like the record of default settings with
    // the mode off.
    serial_rs485 kept{};
    // Null means the fake kernel keeps exactly what it is handed.
    void (*adjust)(serial_rs485&) = nullptr;
    // Zero means every set succeeds; a nonzero value is the errno each set fails with.
    int setError = 0;
    TBlockSerial port;
};

TEST_F(Rs485Test, HandsTheKernelExactlyTheRecordOfTheSettings) {
    struct Case {
        const char* name;
        TRs485Settings settings;
        serial_rs485 record;
    };
    // Even the default settings produce SER_RS485_RTS_ON_SEND, so RTS on send is on by default.
    // The last case is initialised by position in the order Enabled, RtsOnSend, RtsAfterSend,
    // ReceiveDuringSend, the two delays, Termination, and it checks that a delay of 4294967295
    // reaches the record unchanged.
    const Case cases[] = {
        {"defaults, off", {}, Record(SER_RS485_RTS_ON_SEND, 0, 0)},
        {"on, RTS on send", {.Enabled = true}, Record(SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND, 0, 0)},
        {"on, RTS after send, delays",
         {.Enabled = true, .RtsOnSend = false, .RtsAfterSend = true, .DelayBeforeSendMs = 2, .DelayAfterSendMs = 5},
         Record(SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND, 2, 5)},
        {"everything",
         {true, true, true, true, 100, 4294967295u, true},
         Record(SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND | SER_RS485_RX_DURING_TX |
                    SER_RS485_TERMINATE_BUS,
                100, 4294967295u)},
    };
    port.Open(pty.slavePath());
    ASSERT_TRUE(port.IsOpen());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared before each case, so every case must hand the kernel exactly one record.
        handed.clear();
        port.SetRs485(c.settings);
        EXPECT_EQ(port.LastError(), ErrorNone);
        EXPECT_EQ(handed, std::vector<std::string>{Bytes(c.record)});
        // No adjust is set, so what is read back equals what was handed, and Rs485() must give
        // back the very settings that were set.
        EXPECT_EQ(port.Rs485(), c.settings);
    }
}

// The fake kernel drops termination and caps both delays at 100. Traced: before 3 stays 3, after
// 1000 becomes 100, and Termination reads back false. Rs485() must report that read-back, taken
// after the set, rather than the settings asked for.
TEST_F(Rs485Test, ReportsWhatTheKernelKept) {
    // As a UART without a termination switch and with a 100 ms bound on the delays.
    adjust = [](serial_rs485& record) {
        record.flags &= ~SER_RS485_TERMINATE_BUS;
        record.delay_rts_before_send = std::min(record.delay_rts_before_send, 100u);
        record.delay_rts_after_send = std::min(record.delay_rts_after_send, 100u);
    };
    port.Open(pty.slavePath());
    port.SetRs485({.Enabled = true, .DelayBeforeSendMs = 3, .DelayAfterSendMs = 1000, .Termination = true});
    EXPECT_EQ(port.LastError(), ErrorNone);
    EXPECT_EQ(port.Rs485(), (TRs485Settings{.Enabled = true, .DelayBeforeSendMs = 3, .DelayAfterSendMs = 100}));
    EXPECT_EQ(journal.back(), "get rs485");
}

// A successful set first fixes `before`. Then each errno refuses two sets, one reported and one
// raised. Neither may change the stored settings or close the port.
TEST_F(Rs485Test, ARefusedRecordChangesNothingAndIsRaised) {
    port.Open(pty.slavePath());
    port.SetRs485({.Enabled = true, .DelayAfterSendMs = 1});
    const TRs485Settings before = port.Rs485();
    for (int error : {ENOTTY, EINVAL}) {
        SCOPED_TRACE(error);
        setError = error;
        journal.clear();
        port.SetRs485({.Enabled = true, .ReceiveDuringSend = true});
        EXPECT_EQ(port.LastError(), error);
        EXPECT_EQ(port.Rs485(), before);
        EXPECT_EQ(journal, std::vector<std::string>{"set rs485"});  // nothing read back, no line touched
        // Raising is turned off again at the end of each round so the next round's first refusal
        // is reported, not thrown.
        port.SetRaiseExcept(true);
        try {
            port.SetRs485({.Enabled = false});
            ADD_FAILURE() << "not raised";
        } catch (const ETervaneError& e) {
            EXPECT_EQ(e.ErrorNumber, error);
        }
        port.SetRaiseExcept(false);
        EXPECT_EQ(port.Rs485(), before);
        EXPECT_TRUE(port.IsOpen());
    }
}

// Settings given while the port is closed are only stored. Open then hands them over and reads
// them back before the first entry the line fake journals.
TEST_F(Rs485Test, OpenAppliesSettingsGivenBeforeItRaisesTheLines) {
    port.SetRs485({.Enabled = true});
    EXPECT_EQ(port.LastError(), ErrorNone);
    EXPECT_TRUE(handed.empty());  // kept for Open
    port.Open(pty.slavePath());
    ASSERT_TRUE(port.IsOpen());
    ASSERT_GE(journal.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(journal.begin(), journal.begin() + 3),
              (std::vector<std::string>{"set rs485", "get rs485", "get"}));
    EXPECT_EQ(handed, std::vector<std::string>{Bytes(Record(SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND, 0, 0))});
}

TEST_F(Rs485Test, AnOpenWhoseSettingsAreRefusedEndsClosedWithoutTouchingTheLines) {
    setError = ENOTTY;
    std::vector<int> closed;
    // The descriptor is still really closed; the wrapper only counts the calls.
    sys::calls().close = [&closed](int fd) {
        closed.push_back(fd);
        return ::close(fd);
    };
    port.SetRs485({.Enabled = true});
    port.SetRaiseExcept(true);
    try {
        port.Open(pty.slavePath());
        ADD_FAILURE() << "not raised";
    } catch (const ETervaneError& e) {
        EXPECT_EQ(e.ErrorNumber, ENOTTY);
    }
    // The refused record ends the Open with the descriptor closed exactly once and the handle back
    // at -1. The journal shows no line was touched after the refusal.
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.Handle(), -1);
    EXPECT_EQ(closed.size(), 1u);
    EXPECT_EQ(journal, std::vector<std::string>{"set rs485"});
}

// Each mode is refused with ErrorBadParameter while the other is on. A refused SetRs485 hands
// nothing to the kernel and leaves the mode reported as off.
TEST_F(Rs485Test, RtsToggleAndKernelModeExcludeEachOther) {
    port.Open(pty.slavePath());
    port.SetRs485({.Enabled = true});
    port.SetRtsToggle(true);
    EXPECT_EQ(port.LastError(), ErrorBadParameter);
    EXPECT_FALSE(port.RtsToggle());
    port.SetRs485({.Enabled = false});
    port.SetRtsToggle(true);
    EXPECT_EQ(port.LastError(), ErrorNone);
    EXPECT_TRUE(port.RtsToggle());
    handed.clear();
    port.SetRs485({.Enabled = true});
    EXPECT_EQ(port.LastError(), ErrorBadParameter);
    EXPECT_TRUE(handed.empty());
    EXPECT_FALSE(port.Rs485().Enabled);
}

// A pty has no RS-485 mode: the kernel answers ENOTTY (an emulator that does
// not know the request, ENOSYS).
TEST(Rs485OnAPty, IsRefusedWithENOTTYAndChangesNothing) {
    // No seam is installed, so the real kernel answers. The expected refusal is asked of the test
    // helper instead of being fixed.
    const int refusal = test::Rs485RequestError();
    test::Pty pty;
    TBlockSerial port;
    port.SetLinuxLock(false);
    port.Open(pty.slavePath());
    ASSERT_TRUE(port.IsOpen());
    port.SetRs485({.Enabled = true, .DelayBeforeSendMs = 1});
    EXPECT_EQ(port.LastError(), refusal);
    // After the refusal the settings stay at their defaults and the port still writes.
    EXPECT_EQ(port.Rs485(), TRs485Settings{});
    port.WriteText("x");
    EXPECT_EQ(pty.receive(1), "x");
    port.Close();
    // Given before Open, the settings keep the device closed.
    port.SetRs485({.Enabled = true});
    port.Open(pty.slavePath());
    EXPECT_EQ(port.LastError(), refusal);
    EXPECT_FALSE(port.IsOpen());
}

// pyserial's rs485_mode hands the kernel what it read with TIOCGRS485, changed
// by its settings. Wrapped in the child, the read answers a zeroed record and
// the record for TIOCSRS485 is printed in hex instead of handed on.
constexpr const char* PyserialRecords = R"(
import fcntl, sys
import serial, serial.rs485
records = []
real = fcntl.ioctl
def ioctl(fd, request, arg=0, mutate=True):
    if request == 0x542E:
        for i in range(len(arg)):
            arg[i] = 0
        return 0
    if request == 0x542F:
        records.append(arg.tobytes().hex())
        return 0
    return real(fd, request, arg, mutate) if not isinstance(arg, int) else real(fd, request, arg)
fcntl.ioctl = ioctl
port = serial.Serial(sys.argv[1])
for case in sys.argv[2:]:
    tx, rx, loop, before, after = case.split(",")
    ms = lambda v: None if v == "-" else int(v) / 1000
    port.rs485_mode = serial.rs485.RS485Settings(rts_level_for_tx=tx == "1", rts_level_for_rx=rx == "1",
        loopback=loop == "1", delay_before_tx=ms(before), delay_before_rx=ms(after))
    print(records[-1], flush=True)
)";

// The test is skipped when the interpreter is missing or cannot import pyserial's RS-485 module
// within ten seconds.
TEST(Rs485Peer, HandsTheKernelWhatPyserialHandsItForTheSameSettings) {
    const char* python = "/usr/bin/python3";
    test::ChildProcess probe({python, "-c", "import serial.rs485"});
    if (access(python, X_OK) != 0 || probe.wait(10000) != 0)
        GTEST_SKIP() << "pyserial is not installed (tools/setup tests installs python3-serial)";
    struct Case {
        const char* pyserial;  // RTS level for sending, after it, loopback, delays in ms ("-": none)
        TRs485Settings settings;
    };
    // pyserial's RTS level for sending maps to RtsOnSend, its level after sending to RtsAfterSend,
    // and loopback to ReceiveDuringSend. The fourth case sets both RTS levels at once.
    const Case cases[] = {
        {"1,0,0,-,-", {.Enabled = true}},
        {"0,1,0,-,-", {.Enabled = true, .RtsOnSend = false, .RtsAfterSend = true}},
        {"1,0,1,2,5", {.Enabled = true, .ReceiveDuringSend = true, .DelayBeforeSendMs = 2, .DelayAfterSendMs = 5}},
        {"1,1,0,0,100", {.Enabled = true, .RtsAfterSend = true, .DelayAfterSendMs = 100}},
    };
    test::Pty pty;
    // All cases go on one command line; the child prints one hex record per case, in order.
    std::vector<std::string> args = {python, "-c", PyserialRecords, pty.slavePath()};
    for (const Case& c : cases) args.push_back(c.pyserial);
    test::ChildProcess peer(args);

    sys::ScopedCalls guard;
    std::string handed;
    // Only the latest record is kept. The read answers a zeroed record, as the script's fake read
    // does, so both sides build on the same base.
    sys::calls().setRs485 = [&handed](int, const serial_rs485* record) {
        handed = std::string(reinterpret_cast<const char*>(record), sizeof *record);
        return 0;
    };
    sys::calls().getRs485 = [](int, serial_rs485* record) {
        *record = serial_rs485{};
        return 0;
    };
    TBlockSerial port;
    port.SetLinuxLock(false);
    port.Open(pty.slavePath());
    ASSERT_TRUE(port.IsOpen());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pyserial);
        port.SetRs485(c.settings);
        const std::string line = peer.readLine(10000);
        // The length check ensures the child printed a whole record of the same size before the
        // bytes are compared.
        ASSERT_EQ(line.size(), 2 * sizeof(serial_rs485)) << "pyserial handed " << line;
        EXPECT_EQ(Hex(handed), line);
    }
    // The child must exit cleanly once every case has been printed.
    EXPECT_EQ(peer.wait(10000), 0);
}

}  // namespace
}  // namespace tervane
