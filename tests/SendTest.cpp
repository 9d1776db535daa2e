// Sending: WriteBuffer and its senders, short writes, RTS toggling, the
// bandwidth limiter and OutputCount.
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "MemoryDevice.h"
#include "PtyPort.h"
#include "Sys.h"

namespace tervane::test {
namespace {

class Send : public PtyPort {
protected:
    // Counts the writes the port makes; each goes through `take` (default: the real write).
    void journalWrites(std::function<ssize_t(int, const void*, size_t)> take = nullptr) {
        sys::calls().write = [this, take](int fd, const void* buffer, size_t count) {
            writes.push_back(count);
            return take ? take(fd, buffer, count) : ::write(fd, buffer, count);
        };
    }
    sys::ScopedCalls guard;
    std::vector<size_t> writes;
};

TEST_F(Send, EveryByteValueReachesThePeerUnchanged) {
    std::string text;
    for (int round = 0; round < 2; ++round)
        for (int b = 0; b < 256; ++b) text.push_back(static_cast<char>(b));
    port.WriteText(text);
    EXPECT_EQ(port.LastError(), ErrorNone);
    EXPECT_EQ(pty.receive(text.size()), text);
    EXPECT_EQ(status.values(HR_WriteCount), std::vector<std::string>{"512"});
}

TEST_F(Send, SendersPutTheirBytesOnTheLine) {
    port.WriteByte(0xA5);
    port.WriteText("hi\r\n");
    EXPECT_EQ(pty.receive(5), "\xA5hi\r\n");
    EXPECT_EQ(status.values(HR_WriteCount), (std::vector<std::string>{"1", "4"}));
}

TEST_F(Send, AnEmptyTextIsOneWriteOfNoBytes) {
    journalWrites();
    port.WriteText("");
    EXPECT_EQ(writes, std::vector<size_t>{0});
    EXPECT_EQ(port.LastError(), ErrorNone);
    EXPECT_EQ(status.values(HR_WriteCount), std::vector<std::string>{"0"});
}

TEST_F(Send, NegativeCountIsABadParameterAndWritesNothing) {
    journalWrites();
    char byte = 'x';
    EXPECT_EQ(port.WriteBuffer(&byte, -1), 0);
    EXPECT_EQ(port.LastError(), ErrorBadParameter);
    EXPECT_TRUE(writes.empty());
    EXPECT_TRUE(status.values(HR_WriteCount).empty());
    port.SetRaiseExcept(true);
    EXPECT_THROW(port.WriteBuffer(&byte, -5), ETervaneError);
}

TEST_F(Send, TextsBeyondA32BitCountAreNotSent) {
    // One byte more than a signed 32-bit count holds: a cast would wrap it.
    if (std::string().max_size() < size_t{1} << 31) {
        GTEST_SKIP() << "a string here holds at most " << std::string().max_size()
                     << " bytes, so no text exceeds a signed 32-bit count";
    }
    journalWrites();
    const std::string huge(size_t{1} << 31, 'x');
    port.WriteText(huge);
    EXPECT_EQ(port.LastError(), ErrorBadParameter);
    port.WriteBlock(huge);
    EXPECT_EQ(port.LastError(), ErrorBadParameter);
    EXPECT_TRUE(writes.empty());
}

TEST(SendClosed, NothingIsWrittenAndNoStatusIsSent) {
    sys::ScopedCalls guard;
    int writes = 0;
    sys::calls().write = [&](int, const void*, size_t) -> ssize_t {
        ++writes;
        return -1;
    };
    StatusJournal status;  // outlives the port, whose destruction still reports
    TBlockSerial port;
    status.attach(port);
    EXPECT_EQ(port.WriteBuffer("abc", 3), 0);
    EXPECT_EQ(port.LastError(), ErrorNotOpen);
    port.SetRaiseExcept(true);
    try {
        port.WriteText("abc");
        FAIL() << "no exception";
    } catch (const ETervaneError& e) {
        EXPECT_EQ(e.ErrorNumber, ErrorNotOpen);
    }
    EXPECT_EQ(writes, 0);
    EXPECT_TRUE(status.calls.empty());
}

// ---- Short writes are completed ----

TEST_F(Send, ShortWritesAreCompleted) {
    struct Row {
        const char* name;
        size_t perCall;
        bool interrupted;  // every other call fails with EINTR
    };
    const Row rows[] = {
        {"three bytes a call", 3, false}, {"one byte a call", 1, false}, {"EINTR between pieces", 4, true}};
    const std::string text = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        writes.clear();
        status.calls.clear();
        bool fail = r.interrupted;
        journalWrites([&](int fd, const void* buffer, size_t count) -> ssize_t {
            if (r.interrupted && (fail = !fail)) {
                errno = EINTR;
                return -1;
            }
            return ::write(fd, buffer, std::min(count, r.perCall));
        });
        EXPECT_EQ(port.WriteBuffer(text.data(), static_cast<int32_t>(text.size())), 36);
        EXPECT_EQ(port.LastError(), ErrorNone);
        EXPECT_EQ(pty.receive(text.size()), text);
        EXPECT_EQ(status.values(HR_WriteCount), std::vector<std::string>{"36"});
        EXPECT_GT(writes.size(), text.size() / r.perCall - 1);
    }
}

TEST_F(Send, AFailedWriteReportsWhatWentOutAndTheError) {
    struct Row {
        const char* name;
        size_t before;  // bytes taken before the device fails
        int32_t result;
    };
    for (const Row& r : {Row{"at once", 0, -1}, Row{"after four bytes", 4, 4}}) {
        SCOPED_TRACE(r.name);
        status.calls.clear();
        size_t left = r.before;
        journalWrites([&](int fd, const void* buffer, size_t count) -> ssize_t {
            if (left == 0) {
                errno = EIO;
                return -1;
            }
            ssize_t n = ::write(fd, buffer, std::min(count, left));
            left -= static_cast<size_t>(n);
            return n;
        });
        EXPECT_EQ(port.WriteBuffer("0123456789", 10), r.result);
        EXPECT_EQ(port.LastError(), EIO);
        EXPECT_EQ(status.values(HR_WriteCount), std::vector<std::string>{std::to_string(r.result)});
        EXPECT_EQ(pty.receive(r.before, 200), std::string("0123456789", r.before));
    }
}

TEST_F(Send, ADeviceThatTakesNothingDoesNotHangTheWrite) {
    journalWrites([](int, const void*, size_t) -> ssize_t { return 0; });
    EXPECT_EQ(port.WriteBuffer("abc", 3), 0);
    EXPECT_EQ(writes.size(), 1u);
}

TEST_F(Send, ARaisedWriteErrorSendsNoWriteCount) {
    journalWrites([](int, const void*, size_t) -> ssize_t {
        errno = EIO;
        return -1;
    });
    port.SetRaiseExcept(true);
    EXPECT_THROW(port.WriteText("abc"), ETervaneError);
    EXPECT_TRUE(status.values(HR_WriteCount).empty());
}

// ---- RTS toggling: a pty has no modem lines, so they are played through the seam ----

class RtsToggle : public Send {
protected:
    void SetUp() override {
        Send::SetUp();
        sys::calls().getModemLines = [this](int, int* word) {
            *word = lines;
            return 0;
        };
        sys::calls().setModemLines = [this](int, const int* word) {
            lines = *word;
            journal.push_back(lines & ModemLineRts ? "RTS on" : "RTS off");
            return 0;
        };
        sys::calls().breakOrDrain = [this](int, int) {
            journal.push_back("drain");
            return 0;
        };
        sys::calls().poll = [this](pollfd* fds, nfds_t count, int timeout) {
            journal.push_back("wait " + std::to_string(timeout));
            return ::poll(fds, count, timeout);
        };
        port.SetRtsToggle(true);
        journal.clear();
    }
    void writeAs(ssize_t result, int error) {
        journalWrites([this, result, error](int, const void*, size_t) -> ssize_t {
            journal.push_back("write");
            errno = error;
            return result;
        });
    }
    int lines = ModemLineDtr;
    std::vector<std::string> journal;
};

TEST_F(RtsToggle, RtsFramesTheWriteBetweenDrains) {
    writeAs(2, 0);
    port.WriteText("hi");
    EXPECT_EQ(port.LastError(), ErrorNone);
    EXPECT_EQ(journal, (std::vector<std::string>{"drain", "RTS on", "write", "drain", "wait 255", "RTS off"}));
    EXPECT_EQ(lines, ModemLineDtr);
}

TEST_F(RtsToggle, AFailedWritesErrorSurvivesTheStepsAfterIt) {
    writeAs(-1, EIO);
    EXPECT_EQ(port.WriteBuffer("hi", 2), -1);
    EXPECT_EQ(port.LastError(), EIO);
    EXPECT_EQ(journal.back(), "RTS off");
    EXPECT_EQ(status.values(HR_WriteCount), std::vector<std::string>{"-1"});

    port.SetRaiseExcept(true);
    try {
        port.WriteText("hi");
        FAIL() << "no exception";
    } catch (const ETervaneError& e) {
        EXPECT_EQ(e.ErrorNumber, EIO);
    }
}

// ---- The bandwidth limiter, on a scripted clock ----

constexpr int64_t Ms = MemoryDevice::NsPerMs;

class Limiter : public Send {
protected:
    void SetUp() override {
        Send::SetUp();
        device.installInput();
    }
    MemoryDevice device;
    const std::string hundred = std::string(100, 'b');
};

TEST_F(Limiter, OffByDefault) {
    for (int i = 0; i < 3; ++i) port.WriteText(hundred);
    EXPECT_TRUE(status.values(HR_Wait).empty());
    EXPECT_TRUE(device.slept().empty());
    EXPECT_EQ(port.NextSendTick(), 0u);
    EXPECT_EQ(port.SendBandwidth(), 0);
}

TEST_F(Limiter, ASecondSendWaitsForTheTimeTheFirstBooked) {
    port.SetBandwidthLimit(1000);
    EXPECT_EQ(port.SendBandwidth(), 1000);
    EXPECT_EQ(port.ReceiveBandwidth(), 1000);

    port.WriteText(hundred);
    EXPECT_TRUE(status.values(HR_Wait).empty());
    EXPECT_EQ(port.NextSendTick(), static_cast<uint32_t>(MemoryDevice::Start + 100));

    device.advance(30);
    port.WriteText(hundred);
    EXPECT_EQ(status.values(HR_Wait), std::vector<std::string>{"70"});
    EXPECT_EQ(device.slept(), std::vector<int64_t>{70 * Ms});
    EXPECT_EQ(pty.receive(200), hundred + hundred);
    // The wait is reported before the write it holds back.
    ASSERT_GE(status.calls.size(), 2u);
    EXPECT_EQ(status.calls[status.calls.size() - 2].reason, HR_Wait);
}

TEST_F(Limiter, ATransferShorterThanAMillisecondBooksNothing) {
    port.SetBandwidthLimit(9600);
    port.WriteByte('x');
    EXPECT_EQ(port.NextSendTick(), static_cast<uint32_t>(MemoryDevice::Start));
    port.WriteByte('y');
    EXPECT_TRUE(status.values(HR_Wait).empty());
}

TEST_F(Limiter, TheTickHandedInIsTheOneWaitedForAndBooked) {
    port.SetBandwidthLimit(1000);
    // A caller's own tick 300 ms ahead.
    auto tick = static_cast<uint32_t>(MemoryDevice::Start + 300);
    port.ThrottleTransfer(100, 1000, tick);
    EXPECT_EQ(status.values(HR_Wait), std::vector<std::string>{"300"});
    EXPECT_EQ(device.slept(), std::vector<int64_t>{300 * Ms});
    EXPECT_EQ(tick, static_cast<uint32_t>(MemoryDevice::Start + 400));

    // A tick of 0 right after a send of 100 bytes is in the past.
    port.WriteText(hundred);
    uint32_t zero = 0;
    port.ThrottleTransfer(100, 1000, zero);
    EXPECT_EQ(device.slept(), std::vector<int64_t>{300 * Ms});
    EXPECT_EQ(zero, static_cast<uint32_t>(MemoryDevice::Start + 400));

    // The send's own booking is still waited for.
    port.WriteText(hundred);
    EXPECT_EQ(device.slept(), (std::vector<int64_t>{300 * Ms, 100 * Ms}));
    EXPECT_EQ(port.NextSendTick(), static_cast<uint32_t>(MemoryDevice::Start + 500));
}

TEST_F(Limiter, AWallClockStepHoldsASendNoLongerThanItsBooking) {
    struct Step {
        const char* name;
        std::function<uint32_t(int64_t)> wall;  // of the time since the start
    };
    const Step steps[] = {
        {"midnight",
         [](int64_t t) { return t < 10 ? 86'399'990u + static_cast<uint32_t>(t) : static_cast<uint32_t>(t - 10); }},
        {"clock set an hour back", [](int64_t t) { return static_cast<uint32_t>(t < 10 ? 3'600'000 + t : t); }},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        MemoryDevice fresh;
        fresh.installInput();
        fresh.setWallClock([&](int64_t t) { return s.wall(t - MemoryDevice::Start); });
        port.SetBandwidthLimit(1000);
        port.WriteText(hundred);
        fresh.advance(30);
        port.WriteText(hundred);
        EXPECT_EQ(fresh.slept(), std::vector<int64_t>{70 * Ms});
        EXPECT_EQ(pty.receive(200), hundred + hundred);
    }
}

TEST_F(Limiter, DeviceReadsArePacedByTheReceiveLimit) {
    device.arrive(0, std::string(300, 'r'));
    port.SetBandwidthLimit(1000);
    char buffer[100];
    EXPECT_EQ(port.ReadBuffer(buffer, 100), 100);
    EXPECT_EQ(port.NextReceiveTick(), static_cast<uint32_t>(MemoryDevice::Start + 100));
    EXPECT_EQ(port.ReadBuffer(buffer, 100), 100);
    EXPECT_EQ(status.values(HR_Wait), std::vector<std::string>{"100"});
    EXPECT_EQ(port.NextSendTick(), 0u) << "sending keeps its own booking";
}

TEST_F(Send, OutputCountIsAlwaysZeroAndClearsTheError) {
    port.WriteBuffer("x", -1);
    ASSERT_NE(port.LastError(), ErrorNone);
    EXPECT_EQ(port.OutputCount(), 0);
    EXPECT_EQ(port.LastError(), ErrorNone);
}

}  // namespace
}  // namespace tervane::test
