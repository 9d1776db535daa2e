// Low latency: the driver's serial flag through the system-call seam, the
// latency timer of an FTDI adapter in a laid-out sysfs, and a pty, which has
// neither.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "Files.h"
#include "Pty.h"
#include "SerialTree.h"
#include "Sys.h"
#include "TempDir.h"
#include "tervane/BlockSerial.h"

namespace tervane {
namespace {

using test::ReadFile;

std::string Bytes(const serial_struct& record) {
    return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

// A port on a pty whose driver record is played by the seam.
class SerialFlagTest : public ::testing::Test {
protected:
    // Every seam function reads the fixture's fields when it is called, not when it is installed,
    // so a test can change driver, getError, setError or drops after SetUp and the next call sees
    // it.
    void SetUp() override {
        // A record as an 8250 port reports it.
        driver.type = 4;
        driver.line = 1;
        driver.port = 0x2f8;
        driver.irq = 3;
        driver.flags = ASYNC_SKIP_TEST | ASYNC_AUTO_IRQ | ASYNC_BOOT_AUTOCONF;
        driver.xmit_fifo_size = 16;
        driver.baud_base = 115200;
        // Stands for the driver's get call: either it fails with getError set in errno, or it
        // copies out the current driver record.
        sys::calls().getSerialInfo = [this](int, serial_struct* record) {
            if (getError != 0) {
                errno = getError;
                return -1;
            }
            *record = driver;
            return 0;
        };
        sys::calls().setSerialInfo = [this](int, const serial_struct* record) {
            // The record is kept before the error check, so a refused set still counts as handed.
            handed.push_back(Bytes(*record));
            if (setError != 0) {
                errno = setError;
                return -1;
            }
            driver = *record;
            // With drops set, the driver accepts the record but keeps the low-latency flag
            // cleared, so the port must read the record back to notice the flag is missing.
            if (drops) driver.flags &= ~ASYNC_LOW_LATENCY;
            return 0;
        };
        port.SetLinuxLock(false);
        port.Open(pty.slavePath());
        ASSERT_TRUE(port.IsOpen());
    }
    // Whatever a test left set, the port is torn down with exceptions turned off.
    void TearDown() override { port.SetRaiseExcept(false); }

    test::Pty pty;
    sys::ScopedCalls guard;
    serial_struct driver{};
    std::vector<std::string> handed;
    int getError = 0;
    int setError = 0;
    bool drops = false;
    // Declared last, so it is destroyed first, while driver, handed and the seam its Close goes
    // through still exist.
    TBlockSerial port;
};

// The record handed is the one first read with only ASYNC_LOW_LATENCY added. Close hands back
// exactly the record read first.
TEST_F(SerialFlagTest, SetsTheFlagInTheDriversOwnRecordAndClearsItOnClose) {
    const serial_struct before = driver;
    serial_struct wanted = before;
    wanted.flags |= ASYNC_LOW_LATENCY;
    EXPECT_EQ(port.SetLowLatency(), LowLatencySerialFlag);
    EXPECT_EQ(port.LastError(), ErrorNone);
    EXPECT_EQ(port.LowLatency(), LowLatencySerialFlag);
    EXPECT_EQ(handed, std::vector<std::string>{Bytes(wanted)});
    // Asked again, the flag is there already: nothing more is handed.
    EXPECT_EQ(port.SetLowLatency(), LowLatencySerialFlag);
    // The second get returns the stored record, which already has the flag, so no set follows.
    EXPECT_EQ(handed.size(), 1u);
    port.Close();
    EXPECT_EQ(handed, (std::vector<std::string>{Bytes(wanted), Bytes(before)}));
    EXPECT_EQ(port.LowLatency(), 0u);
}

// The port did not set the flag, so it still reports it but hands nothing, neither now nor on
// Close.
TEST_F(SerialFlagTest, AFlagThatWasSetBeforeStaysOnClose) {
    driver.flags |= ASYNC_LOW_LATENCY;
    EXPECT_EQ(port.SetLowLatency(), LowLatencySerialFlag);
    port.Close();
    EXPECT_TRUE(handed.empty());
}

// Each row maps a seam failure to the error the port records: a get failing with ENOTTY, a set
// failing with EINVAL, or a set that silently drops the flag, which becomes EOPNOTSUPP.
TEST_F(SerialFlagTest, ADriverThatRefusesOrDropsTheFlagFailsWithNothingChanged) {
    struct Case {
        const char* name;
        int getError;
        int setError;
        bool drops;
        int32_t recorded;
    };
    const Case cases[] = {
        {"no serial record", ENOTTY, 0, false, ENOTTY},
        {"record refused", 0, EINVAL, false, EINVAL},
        {"flag dropped", 0, 0, true, EOPNOTSUPP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        getError = c.getError;
        setError = c.setError;
        drops = c.drops;
        const serial_struct before = driver;
        EXPECT_EQ(port.SetLowLatency(), 0u);
        EXPECT_EQ(port.LastError(), c.recorded);
        EXPECT_EQ(port.LowLatency(), 0u);
        // In the drops row the stored record equals before again, because the seam clears the flag
        // it was handed.
        EXPECT_EQ(Bytes(driver), Bytes(before));
        port.SetRaiseExcept(true);
        EXPECT_THROW(port.SetLowLatency(), ETervaneError);
        port.SetRaiseExcept(false);
    }
    // Only Close's calls count from here: after failures it has nothing to put back.
    handed.clear();
    port.Close();
    EXPECT_TRUE(handed.empty());
}

TEST(LowLatency, NeedsAnOpenPort) {
    TBlockSerial port;
    EXPECT_EQ(port.SetLowLatency(), 0u);
    EXPECT_EQ(port.LastError(), ErrorNotOpen);
}

// The pty stands for an FT232R: the laid-out sysfs names the pty's device
// number as ttyUSB0, and every open under /sys is served from the tree.
class LatencyTimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::LayOutUsbAdapters(tree);
        struct stat status {};
        // The pty's st_rdev gives the major:minor string under which the laid-out tree lists
        // ttyUSB0.
        ASSERT_EQ(stat(pty.slavePath().c_str(), &status), 0);
        tree.addDeviceNumber("ttyUSB0",
                             std::to_string(major(status.st_rdev)) + ":" + std::to_string(minor(status.st_rdev)));
        timer = tree.sys() + "/class/tty/ttyUSB0/device/latency_timer";
        ASSERT_EQ(ReadFile(timer), "16\n");
        sys::calls().open = [this](const char* path, int flags, mode_t mode) {
            const std::string name = path;
            // rfind at position 0 is a prefix test. Paths outside /sys, the pty itself among them,
            // go to the real open.
            if (name.rfind("/sys/", 0) != 0) return real.open(path, flags, mode);
            opened.push_back(name);
            // O_ACCMODE isolates the access mode, so only opens for writing are refused and the
            // timer can still be read.
            if (refuseWrite && (flags & O_ACCMODE) != O_RDONLY) {
                errno = EACCES;
                return -1;
            }
            // substr(4) drops "/sys" but keeps the slash, so "/sys/dev/char/M:N/..." becomes
            // tree.sys() + "/dev/char/M:N/...".
            return real.open((tree.sys() + name.substr(4)).c_str(), flags, mode);
        };
        port.SetLinuxLock(false);
        port.Open(pty.slavePath());
        ASSERT_TRUE(port.IsOpen());
    }

    test::Pty pty;
    test::TempDir root;
    test::SerialTree tree{root.path()};
    std::string timer;
    sys::ScopedCalls guard;
    // Initialised after guard and before SetUp installs the open lambda, so real holds the calls
    // without the redirect and the lambda does not call itself.
    const sys::Calls real = sys::calls();
    std::vector<std::string> opened;
    bool refuseWrite = false;
    TBlockSerial port;
};

TEST_F(LatencyTimerTest, IsSetToOneAndPutBackOnClose) {
    // A pty has no serial record: the timer alone takes effect.
    EXPECT_EQ(port.SetLowLatency(), LowLatencyTimer);
    EXPECT_EQ(port.LastError(), ErrorNone);
    EXPECT_EQ(ReadFile(timer), "1\n");
    struct stat status {};
    ASSERT_EQ(stat(pty.slavePath().c_str(), &status), 0);
    const std::string path = "/sys/dev/char/" + std::to_string(major(status.st_rdev)) + ":" +
                             std::to_string(minor(status.st_rdev)) + "/device/latency_timer";
    // Exactly two opens, both through /sys/dev/char and the pty's major:minor rather than through
    // class/tty.
    EXPECT_EQ(opened, (std::vector<std::string>{path, path}));
    // Asked again, it is 1 already; Close puts back the value found first.
    EXPECT_EQ(port.SetLowLatency(), LowLatencyTimer);
    EXPECT_EQ(ReadFile(timer), "1\n");
    port.Close();
    EXPECT_EQ(ReadFile(timer), "16\n");
    EXPECT_EQ(port.LastError(), ErrorNone);
}

TEST_F(LatencyTimerTest, ATimerThatCannotBeWrittenFailsWithNothingChanged) {
    refuseWrite = true;
    EXPECT_EQ(port.SetLowLatency(), 0u);
    EXPECT_EQ(port.LastError(), EACCES);
    EXPECT_EQ(port.LowLatency(), 0u);
    EXPECT_EQ(ReadFile(timer), "16\n");
    // Cleared so only Close's opens are checked: a timer never changed must not be reopened.
    opened.clear();
    port.Close();
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(ReadFile(timer), "16\n");
}

// A pty has neither the flag nor a timer.
TEST(LowLatencyOnAPty, IsRefusedWithENOTTYAndChangesNothing) {
    test::Pty pty;
    TBlockSerial port;
    port.SetLinuxLock(false);
    port.Open(pty.slavePath());
    ASSERT_TRUE(port.IsOpen());
    // Without a seam, the real pty answers the serial-record call with ENOTTY and has no timer, so
    // neither way takes effect.
    EXPECT_EQ(port.SetLowLatency(), 0u);
    EXPECT_EQ(port.LastError(), ENOTTY);
    EXPECT_EQ(port.LowLatency(), 0u);
    // After the refusal the port still carries data both ways.
    port.WriteText("x");
    EXPECT_EQ(pty.receive(1), "x");
    port.Close();
    EXPECT_EQ(port.LastError(), ErrorNone);
}

}  // namespace
}  // namespace tervane
