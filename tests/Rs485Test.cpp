// The kernel's RS-485 mode through the system-call seam (a pty has none), and
// on a pty, which refuses it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "FakeLines.h"
#include "Pty.h"
#include "Sys.h"
#include "tervane/BlockSerial.h"

namespace tervane {
namespace {

std::string Bytes(const serial_rs485& record) {
    return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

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
    void SetUp() override {
        lines.journal = &journal;
        lines.install();
        sys::calls().setRs485 = [this](int, const serial_rs485* record) {
            journal.push_back("set rs485");
            handed.push_back(Bytes(*record));
            if (setError != 0) {
                errno = setError;
                return -1;
            }
            kept = *record;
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
    serial_rs485 kept{};
    void (*adjust)(serial_rs485&) = nullptr;
    int setError = 0;
    TBlockSerial port;
};

TEST_F(Rs485Test, HandsTheKernelExactlyTheRecordOfTheSettings) {
    struct Case {
        const char* name;
        TRs485Settings settings;
        serial_rs485 record;
    };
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
        handed.clear();
        port.SetRs485(c.settings);
        EXPECT_EQ(port.LastError(), ErrorNone);
        EXPECT_EQ(handed, std::vector<std::string>{Bytes(c.record)});
        EXPECT_EQ(port.Rs485(), c.settings);
    }
}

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
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.Handle(), -1);
    EXPECT_EQ(closed.size(), 1u);
    EXPECT_EQ(journal, std::vector<std::string>{"set rs485"});
}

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

// A pty has no RS-485 mode: the kernel answers ENOTTY.
TEST(Rs485OnAPty, IsRefusedWithENOTTYAndChangesNothing) {
    test::Pty pty;
    TBlockSerial port;
    port.SetLinuxLock(false);
    port.Open(pty.slavePath());
    ASSERT_TRUE(port.IsOpen());
    port.SetRs485({.Enabled = true, .DelayBeforeSendMs = 1});
    EXPECT_EQ(port.LastError(), ENOTTY);
    EXPECT_EQ(port.Rs485(), TRs485Settings{});
    port.WriteText("x");
    EXPECT_EQ(pty.receive(1), "x");
    port.Close();
    // Given before Open, the settings keep the device closed.
    port.SetRs485({.Enabled = true});
    port.Open(pty.slavePath());
    EXPECT_EQ(port.LastError(), ENOTTY);
    EXPECT_FALSE(port.IsOpen());
}

}  // namespace
}  // namespace tervane
