// Sending: WriteBuffer and its senders, short writes, RTS toggling, the
// bandwidth limiter and OutputCount.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "MemoryDevice.h"
#include "PtyPort.h"
#include "Sys.h"

namespace tervane::test {
namespace {

// Send tests a port opened on a pty. The guard gives each test its own seam, so replaced calls do
// not outlive it.
class Send : public PtyPort {
protected:
    // Counts the writes the port makes; each goes through `take` (default: the real write).
    void journalWrites(std::function<ssize_t(int, const void*, size_t)> take = nullptr) {
        // The requested count is recorded before the call, so refused and short calls are counted
        // too.
        sys::calls().write = [this, take](int fd, const void* buffer, size_t count) {
            writes.push_back(count);
            return take ? take(fd, buffer, count) : ::write(fd, buffer, count);
        };
    }
    sys::ScopedCalls guard;
    std::vector<size_t> writes;
};

// Two rounds of all 256 values give 512 bytes, sent as one text and reported as a single write
// count of 512.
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
    // Each sender reports its own count: 1 for the byte, 4 for the text.
    EXPECT_EQ(status.values(HR_WriteCount), (std::vector<std::string>{"1", "4"}));
}

// An empty text still reaches the device as one write of zero bytes and reports a count of 0.
TEST_F(Send, AnEmptyTextIsOneWriteOfNoBytes) {
    journalWrites();
    port.WriteText("");
    EXPECT_EQ(writes, std::vector<size_t>{0});
    EXPECT_EQ(port.LastError(), ErrorNone);
    EXPECT_EQ(status.values(HR_WriteCount), std::vector<std::string>{"0"});
}

// The count is checked before any write, so nothing is written and no write count is reported.
// With raising on, the same check throws.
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
    // Both WriteText and WriteBlock must refuse the size before making a single write.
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
    // On a port that was never opened, both the reported and the raised path give ErrorNotOpen
    // without calling write.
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
        // With `fail` starting true, each call flips it, so the first call writes and every second
        // call fails with EINTR.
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
        // All 36 bytes must be reported, however many pieces or interruptions it took.
        EXPECT_EQ(port.WriteBuffer(text.data(), static_cast<int32_t>(text.size())), 36);
        EXPECT_EQ(port.LastError(), ErrorNone);
        EXPECT_EQ(pty.receive(text.size()), text);
        EXPECT_EQ(status.values(HR_WriteCount), std::vector<std::string>{"36"});
        // The write count must exceed 36 / perCall - 1. That is at least 12 calls at 3 bytes, 36
        // at 1, and 9 at 4, with EINTR calls counted as well.
        EXPECT_GT(writes.size(), text.size() / r.perCall - 1);
    }
}

TEST_F(Send, AFailedWriteReportsWhatWentOutAndTheError) {
    struct Row {
        const char* name;
        size_t before;  // bytes taken before the device fails
        int32_t result;
    };
    // A failure after some bytes went out returns those bytes (4), not -1; both rows still leave
    // EIO as the error.
    for (const Row& r : {Row{"at once", 0, -1}, Row{"after four bytes", 4, 4}}) {
        SCOPED_TRACE(r.name);
        status.calls.clear();
        size_t left = r.before;
        // `left` counts down the bytes the device still takes; once it is zero, each call fails
        // with EIO.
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
        // Exactly the bytes taken before the failure reach the peer, and none of the rest.
        EXPECT_EQ(pty.receive(r.before, 200), std::string("0123456789", r.before));
    }
}

// A write that takes zero bytes ends the send after one call with a result of 0, instead of being
// retried forever.
TEST_F(Send, ADeviceThatTakesNothingDoesNotHangTheWrite) {
    journalWrites([](int, const void*, size_t) -> ssize_t { return 0; });
    EXPECT_EQ(port.WriteBuffer("abc", 3), 0);
    EXPECT_EQ(writes.size(), 1u);
}

// When the error is raised, the exception takes the place of the write-count report.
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
    // The seam plays the modem lines in `lines` and journals RTS changes, drains and polls with
    // their timeouts. The toggle is turned on before the journal is cleared, so only a send's own
    // steps are recorded.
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
    // Every write returns `result`, with errno set to `error`.
    void writeAs(ssize_t result, int error) {
        journalWrites([this, result, error](int, const void*, size_t) -> ssize_t {
            journal.push_back("write");
            errno = error;
            return result;
        });
    }
    // Only DTR is up at the start, so the tests can check that RTS alone is raised and dropped
    // again.
    int lines = ModemLineDtr;
    std::vector<std::string> journal;
};

TEST_F(RtsToggle, RtsFramesTheWriteBetweenDrains) {
    writeAs(2, 0);
    port.WriteText("hi");
    EXPECT_EQ(port.LastError(), ErrorNone);
    // RTS is raised only after a drain and dropped only after a second drain and a poll with
    // timeout 255, leaving DTR as it was.
    EXPECT_EQ(journal, (std::vector<std::string>{"drain", "RTS on", "write", "drain", "wait 255", "RTS off"}));
    EXPECT_EQ(lines, ModemLineDtr);
}

// After a failed write RTS is still dropped. The later steps succeed but leave EIO as the error,
// and -1 as the reported count.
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
    // The memory device installs a scripted clock, scripted sleeps and scripted input, so waits
    // are recorded instead of slept.
    void SetUp() override {
        Send::SetUp();
        device.installInput();
    }
    // Another port on the same pty, whose limiter has booked nothing yet; for a
    // scripted clock that starts again.
    void openUnbooked(TBlockSerial& other) {
        other.SetLinuxLock(false);
        other.Open(pty.slavePath());
        ASSERT_TRUE(other.IsOpen());
    }
    MemoryDevice device;
    const std::string hundred = std::string(100, 'b');
};

// With no limit set, there are no waits, no sleeps, no booked tick and a bandwidth of 0.
TEST_F(Limiter, OffByDefault) {
    for (int i = 0; i < 3; ++i) port.WriteText(hundred);
    EXPECT_TRUE(status.values(HR_Wait).empty());
    EXPECT_TRUE(device.slept().empty());
    EXPECT_EQ(port.NextSendTick(), 0u);
    EXPECT_EQ(port.SendBandwidth(), 0);
}

// SetBandwidthLimit sets both directions. At 1000 B/s, 100 bytes book 100 ms, so after 30 ms the
// second send waits the remaining 70 ms.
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
    // The wait report is second to last, ahead of the write count of the send it held back.
    EXPECT_EQ(status.calls[status.calls.size() - 2].reason, HR_Wait);
}

// At 9600 B/s one byte books 1e9 / 9600 ns, which is 104,166.67 truncated to 104,166. The first
// byte does not wait; the second waits that long.
TEST_F(Limiter, ATransferShorterThanAMillisecondBooksItsFraction) {
    port.SetBandwidthLimit(9600);
    port.WriteByte('x');
    port.WriteByte('y');
    // 1 / 9600 s, to the nanosecond; the wait is reported in whole milliseconds, rounded up.
    EXPECT_EQ(device.slept(), std::vector<int64_t>{104'166});
    EXPECT_EQ(status.values(HR_Wait), std::vector<std::string>{"1"});
    // The tick keeps whole milliseconds: two bytes booked less than one.
    EXPECT_EQ(port.NextSendTick(), static_cast<uint32_t>(MemoryDevice::Start));
    EXPECT_EQ(pty.receive(2), "xy");
}

// Over any run of transfers of one length, from the first one's start to the
// last one's the limit is kept (less 5 %), and kept without holding back more
// than it asks: sub-millisecond bookings add up from where the last one ended,
// and time the caller spent elsewhere is no credit for a burst.
TEST_F(Limiter, EveryRunOfTransfersKeepsTheLimit) {
    enum class Direction { Send, Receive };
    struct Case {
        const char* name;
        Direction direction;
        int32_t length, limit;
        int64_t callerNs;  // the caller's own time between two transfers
        int64_t pauseNs;   // and more after every hundredth
    };
    const Case cases[] = {
        {"1-byte writes at 1,999 B/s", Direction::Send, 1, 1999, 0, 0},
        {"9-byte writes at 9,600 B/s", Direction::Send, 9, 9600, 0, 0},
        {"9-byte writes at 9,600 B/s, 0.3 ms apart", Direction::Send, 9, 9600, 300'000, 0},
        {"1-byte writes at 1,000 B/s, 50 ms pauses", Direction::Send, 1, 1000, 0, 50 * Ms},
        {"100-byte writes at 1,000 B/s", Direction::Send, 100, 1000, 0, 0},
        {"1-byte reads at 1,000 B/s", Direction::Receive, 1, 1000, 0, 0},
        {"1-byte reads at 1,000 B/s, 0.3 ms apart", Direction::Receive, 1, 1000, 300'000, 0},
        {"1-byte reads at 1,000 B/s, 1.7 ms apart", Direction::Receive, 1, 1000, 1'700'000, 0},
        {"7-byte reads at 115,200 B/s, 10 ms pauses", Direction::Receive, 7, 115200, 0, 10 * Ms},
    };
    // Each case makes 1000 transfers on a fresh clock and a freshly opened port.
    constexpr int Transfers = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryDevice fresh;
        fresh.installInput();
        std::vector<int64_t> starts;
        if (c.direction == Direction::Send) {
            // Writes take everything at once and record when they start, so only the limiter
            // spaces them.
            sys::calls().write = [&](int, const void*, size_t count) {
                starts.push_back(fresh.nowNs());
                return static_cast<ssize_t>(count);
            };
        } else {
            // All input arrives at time 0, so reads never wait for data, only for the limiter.
            fresh.arrive(0, std::string(static_cast<size_t>(Transfers * c.length), 'r'));
            auto read = sys::calls().read;
            sys::calls().read = [&, read](int fd, void* buffer, size_t count) {
                starts.push_back(fresh.nowNs());
                return read(fd, buffer, count);
            };
        }
        TBlockSerial paced;
        openUnbooked(paced);
        paced.SetBandwidthLimit(c.limit);
        const std::string piece(static_cast<size_t>(c.length), 'w');
        std::string buffer(piece.size(), '\0');
        // Time the caller spends between transfers, plus the pause after every hundredth, where i
        // % 100 is 99.
        auto callerTime = [&](size_t i) { return c.callerNs + (i % 100 == 99 ? c.pauseNs : 0); };
        for (int i = 0; i < Transfers; ++i) {
            if (c.direction == Direction::Send) ASSERT_EQ(paced.WriteBuffer(piece.data(), c.length), c.length);
            else ASSERT_EQ(paced.ReadBuffer(buffer.data(), c.length), c.length);
            fresh.advanceNs(callerTime(i));
        }
        ASSERT_EQ(starts.size(), static_cast<size_t>(Transfers));

        // For example, 9 bytes at 9600 B/s give 937,500 ns per transfer.
        const double transferNs = 1e9 * c.length / c.limit;
        for (size_t first = 0; first < starts.size(); ++first) {
            for (size_t last = first + 1; last < starts.size(); ++last) {
                // Every pair of starts is checked. The span from first to last must be at least 95
                // % of the time its transfers book.
                const double least = 0.95 * static_cast<double>(last - first) * transferNs;
                if (static_cast<double>(starts[last] - starts[first]) < least) {
                    ADD_FAILURE() << "transfers " << first << " to " << last << " took " << starts[last] - starts[first]
                                  << " ns, the limit asks for " << least;
                    // Pushing both indices past the end ends both loops, so a case reports only
                    // its first violation.
                    first = last = starts.size();
                }
            }
        }
        for (size_t i = 0; i + 1 < starts.size(); ++i) {
            // Two consecutive starts may be no further apart than the larger of one transfer's
            // time and the caller's own time, plus 1 ns. For example, 1.7 ms apart at 1000 B/s
            // allows 1.7 ms, because the caller already covered the 1 ms booking.
            const double most = std::max(transferNs, static_cast<double>(callerTime(i))) + 1;
            ASSERT_LE(static_cast<double>(starts[i + 1] - starts[i]), most)
                << "transfer " << i + 1 << " held back more than the limit asks";
        }
    }
}

// A loaded machine wakes a sleeper late; the next booking still starts where
// the last one ended, so the lateness is made up instead of adding up.
TEST_F(Limiter, ASleepThatEndsLateIsMadeUpByTheNextWait) {
    constexpr int64_t Late = 300'000;
    auto sleep = sys::calls().sleepNs;
    // Every sleep ends 0.3 ms late.
    sys::calls().sleepNs = [&, sleep](int64_t ns) { sleep(ns + Late); };
    std::vector<int64_t> starts;
    sys::calls().write = [&](int, const void*, size_t count) {
        starts.push_back(device.nowNs());
        return static_cast<ssize_t>(count);
    };
    port.SetBandwidthLimit(1000);
    for (int i = 0; i < 100; ++i) port.WriteByte('x');
    // Ninety-nine 1 ms bookings, each starting where the last ended, so only the final sleep's
    // lateness shows: 99 ms plus 0.3 ms.
    EXPECT_EQ(starts.back() - starts.front(), 99 * Ms + Late);
}

TEST_F(Limiter, TheTickHandedInIsTheOneWaitedForAndBooked) {
    port.SetBandwidthLimit(1000);
    // A caller's own tick 300 ms ahead.
    auto tick = static_cast<uint32_t>(MemoryDevice::Start + 300);
    // The transfer waits until the handed-in tick, books 100 ms at 1000 B/s from it, and writes
    // the end back into the tick.
    port.ThrottleTransfer(100, 1000, tick);
    EXPECT_EQ(status.values(HR_Wait), std::vector<std::string>{"300"});
    EXPECT_EQ(device.slept(), std::vector<int64_t>{300 * Ms});
    EXPECT_EQ(tick, static_cast<uint32_t>(MemoryDevice::Start + 400));

    // A tick of 0 right after a send of 100 bytes is in the past.
    port.WriteText(hundred);
    uint32_t zero = 0;
    // A past tick causes no sleep and is booked from now, so it too ends at Start+400.
    port.ThrottleTransfer(100, 1000, zero);
    EXPECT_EQ(device.slept(), std::vector<int64_t>{300 * Ms});
    EXPECT_EQ(zero, static_cast<uint32_t>(MemoryDevice::Start + 400));

    // The send's own booking is still waited for.
    port.WriteText(hundred);
    EXPECT_EQ(device.slept(), (std::vector<int64_t>{300 * Ms, 100 * Ms}));
    EXPECT_EQ(port.NextSendTick(), static_cast<uint32_t>(MemoryDevice::Start + 500));
}

// The tick restarts at midnight: a tick a caller booked before it holds a
// transfer after it only for what its booking has left, never for a day.
TEST_F(Limiter, AHandedInTickFromBeforeMidnightHoldsOnlyWhatItHasLeft) {
    // The wall clock stands at 10 ms; a day has 86,400,000 ms. A tick 50 ms past the day's end has
    // 40 ms left, one 50 ms before it has passed, and 310 has 300 ms left. Each case rebooks to 10
    // + 100 = 110.
    device.setWallClock([](int64_t) { return 10u; });  // 10 ms into the new day
    const struct {
        const char* name;
        uint32_t tick;
        std::vector<int64_t> slept;
    } cases[] = {
        {"booked past the day's end", 86'400'050, {40 * Ms}},
        {"booked up to just before midnight", 86'399'950, {}},
        {"booked on the new day", 310, {300 * Ms}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = device.slept().size();
        uint32_t tick = c.tick;
        port.ThrottleTransfer(100, 1000, tick);
        // Only the sleeps this case added are compared.
        EXPECT_EQ(std::vector<int64_t>(device.slept().begin() + static_cast<long>(before), device.slept().end()),
                  c.slept);
        EXPECT_EQ(tick, 110u);
    }
}

TEST_F(Limiter, AWallClockStepHoldsASendNoLongerThanItsBooking) {
    struct Step {
        const char* name;
        std::function<uint32_t(int64_t)> wall;  // of the time since the start
    };
    // In both steps the wall clock jumps back 10 ms after the start: past midnight to a small
    // tick, or from an hour ahead back to the start time.
    const Step steps[] = {
        {"midnight",
         [](int64_t t) { return t < 10 ? 86'399'990u + static_cast<uint32_t>(t) : static_cast<uint32_t>(t - 10); }},
        {"clock set an hour back", [](int64_t t) { return static_cast<uint32_t>(t < 10 ? 3'600'000 + t : t); }},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        MemoryDevice fresh;
        fresh.installInput();
        // Each step's wall clock is given the time since MemoryDevice::Start.
        fresh.setWallClock([&](int64_t t) { return s.wall(t - MemoryDevice::Start); });
        TBlockSerial stepped;
        openUnbooked(stepped);
        stepped.SetBandwidthLimit(1000);
        stepped.WriteText(hundred);
        fresh.advance(30);
        stepped.WriteText(hundred);
        // Despite the jump, the second send waits only the 70 ms left of the first booking.
        EXPECT_EQ(fresh.slept(), std::vector<int64_t>{70 * Ms});
        EXPECT_EQ(pty.receive(200), hundred + hundred);
    }
}

// At 1000 B/s the first 100-byte read books until Start+100. With no time passing, the second read
// waits 100 ms, and the send booking stays untouched at 0.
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

// The negative count leaves an error; OutputCount must return 0 and reset the error to ErrorNone.
TEST_F(Send, OutputCountIsAlwaysZeroAndClearsTheError) {
    port.WriteBuffer("x", -1);
    ASSERT_NE(port.LastError(), ErrorNone);
    EXPECT_EQ(port.OutputCount(), 0);
    EXPECT_EQ(port.LastError(), ErrorNone);
}

}  // namespace
}  // namespace tervane::test
