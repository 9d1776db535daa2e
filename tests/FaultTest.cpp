// Faults on real ptys: the device hanging up in the middle of a call, storms
// of signals, a peer that reads slowly, descriptors of 1024 and above, and a
// flood of data without a line end. Each case asserts a clear outcome and that
// no byte is lost or doubled. Time-outs here only bound a hang; no case
// depends on how fast the machine is.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "Bytes.h"
#include "Files.h"
#include "LockSandbox.h"
#include "PtyPort.h"
#include "Sys.h"
#include "TempDir.h"
#include "tervane/Stream.h"

namespace tervane::test {
namespace {

using namespace std::chrono_literals;

constexpr int32_t Long = 60000;  // never reached: the fault ends the call long before

// Polls until done() holds; false after a bound that only a hang reaches.
bool Await(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// While it lives, the thread that made it gets a signal every few hundred
// microseconds. The handler is installed without SA_RESTART, so every blocking
// call the signal meets fails with EINTR instead of being restarted.
class SignalStorm {
public:
    explicit SignalStorm(long everyUs = 300) {
        struct sigaction action {};
        action.sa_handler = [](int) { hits.fetch_add(1, std::memory_order_relaxed); };
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(SIGALRM, &action, nullptr);
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = SIGALRM;
        event._sigev_un._tid = gettid();  // glibc has no name for this member
        if (timer_create(CLOCK_MONOTONIC, &event, &timer_) == -1) ADD_FAILURE() << "timer_create: " << errno;
        hits = 0;
        const timespec every{0, everyUs * 1000};
        const itimerspec period{every, every};
        timer_settime(timer_, 0, &period, nullptr);
    }
    // The handler stays: a signal still pending would otherwise end the process.
    ~SignalStorm() { timer_delete(timer_); }
    SignalStorm(const SignalStorm&) = delete;
    SignalStorm& operator=(const SignalStorm&) = delete;

    static inline std::atomic<long> hits{0};

private:
    timer_t timer_{};
};

// ---- The device hangs up in the middle of a call ----

// A port opened under its lock on a pty reached through "<temp>/dev/ttyFaultN",
// so the lock is "/var/lock/LCK..ttyFaultN". The status hook counts the bytes
// the device reads delivered, so the peer can tell when all it sent is in.
struct LockedPort {
    LockedPort() {
        static int serial = 0;
        const std::string name = "ttyFault" + std::to_string(++serial);
        lockPath = "/var/lock/LCK.." + name;
        device = temp / "dev";
        mkdir(device.c_str(), 0755);
        device += "/" + name;
        if (symlink(pty.slavePath().c_str(), device.c_str()) == -1) ADD_FAILURE() << "symlink " << device;
        port->Open(device);
        port->Configure(115200, 8, 'N', 0, false, false);
        port->SetOnStatus([this](TBlockSerial&, THookSerialReason reason, const std::string& value) {
            if (reason == HR_ReadCount && value != "-1") bytesRead += std::stoul(value);
            if (reason == HR_SerialClose) closeReported = true;
        });
    }
    ~LockedPort() { unlink(lockPath.c_str()); }

    // The peer sends `bytes`, waits until the port has read them all, and hangs up.
    std::jthread hangUpAfterSending(const std::string& bytes) {
        return std::jthread([this, bytes] {
            pty.send(bytes);
            EXPECT_TRUE(Await([&] { return bytesRead.load() == bytes.size(); })) << "the port never read the bytes";
            pty.hangUp();
        });
    }

    // Close gives everything back although every line step fails on the dead device.
    void expectClosesCleanly() {
        const int handle = port->Handle();
        port->Close();
        EXPECT_EQ(port->LastError(), ErrorNone);
        EXPECT_FALSE(port->IsOpen());
        EXPECT_EQ(port->Handle(), -1);
        EXPECT_TRUE(closeReported);
        EXPECT_EQ(fcntl(handle, F_GETFD), -1) << "the descriptor is still open";
        EXPECT_FALSE(Exists(lockPath));
    }

    Pty pty;
    TempDir temp;
    std::string device, lockPath;
    std::atomic<size_t> bytesRead{0};
    bool closeReported = false;
    std::unique_ptr<TBlockSerial> port = std::make_unique<TBlockSerial>();
};

class HangUp : public ::testing::Test {
protected:
    void SetUp() override {
        if (!LockSandboxProblem().empty())
            GTEST_SKIP() << "hang-up tests skipped (they take a device lock): " << LockSandboxProblem();
    }
};

TEST_F(HangUp, ReadsEndWithTheSystemErrorAndKeepWhatArrived) {
    struct Case {
        const char* name;
        std::string sent;  // what the peer sends before it hangs up
        // Runs the call; returns what it handed out (including to a stream).
        std::function<std::string(TBlockSerial&)> call;
        bool raise;
    };
    const Case cases[] = {
        {"ReadText", Pattern(5000), [](TBlockSerial& p) { return p.ReadText(100000, Long); }, false},
        {"ReadText raising", Pattern(5000), [](TBlockSerial& p) { return p.ReadText(100000, Long); }, true},
        {"ReadLine", std::string(3000, 'x') + "\r", [](TBlockSerial& p) { return p.ReadLine(Long); }, false},
        {"ReadUntil converting line ends", "no end yet",
         [](TBlockSerial& p) {
             p.SetConvertLineEnd(true);
             return p.ReadUntil(Long, "\r\n");
         },
         false},
        {"ReadStreamSized", Pattern(10000),
         [](TBlockSerial& p) {
             TMemoryStream stream;
             p.ReadStreamSized(stream, Long, 20000);
             return stream.Data();
         },
         false},
        // The block never came whole: its length field stays with its bytes.
        {"ReadBlock", std::string("\x10\x27\x00\x00", 4) + Pattern(3000),
         [](TBlockSerial& p) { return p.ReadBlock(Long); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LockedPort locked;
        TBlockSerial& port = *locked.port;
        ASSERT_TRUE(port.IsOpen()) << port.LastErrorText();
        ASSERT_TRUE(Exists(locked.lockPath));
        port.SetRaiseExcept(c.raise);
        std::string delivered;
        {
            std::jthread peer = locked.hangUpAfterSending(c.sent);
            try {
                delivered = c.call(port);
                EXPECT_FALSE(c.raise) << "no exception";
            } catch (const ETervaneError& error) {
                EXPECT_TRUE(c.raise) << error.what();
                EXPECT_EQ(error.ErrorNumber, EIO);
            }
        }
        EXPECT_EQ(port.LastError(), EIO) << port.LastErrorText();
        // Nothing that arrived is lost: it was handed out or waits in LineBuffer, in order.
        EXPECT_TRUE(delivered + port.LineBuffer() == c.sent);
        if (c.raise) {
            // Close raises on the dead device with RaiseExcept set; destruction still gives all back.
            locked.port.reset();
            EXPECT_FALSE(Exists(locked.lockPath));
        } else {
            locked.expectClosesCleanly();
        }
    }
}

TEST_F(HangUp, AnUnlimitedWaitReturnsWithTheSystemError) {
    LockedPort locked;
    TBlockSerial& port = *locked.port;
    ASSERT_TRUE(port.IsOpen()) << port.LastErrorText();
    bool ready = true;
    {
        std::jthread peer([&] {
            std::this_thread::sleep_for(50ms);  // most likely inside the wait by then; either way it must return
            locked.pty.hangUp();
        });
        ready = port.WaitReadable(-1);
    }
    EXPECT_FALSE(ready);
    EXPECT_EQ(port.LastError(), EIO) << port.LastErrorText();
    // Waits begun after the hang-up return at once, and say why.
    EXPECT_FALSE(port.WaitWritable(-1));
    EXPECT_EQ(port.LastError(), EIO) << port.LastErrorText();
    EXPECT_FALSE(port.WaitReadableBuffered(-1));
    EXPECT_EQ(port.LastError(), EIO) << port.LastErrorText();
    locked.expectClosesCleanly();
}

TEST_F(HangUp, AWriteEndsWithTheSystemErrorAfterAnInOrderPrefix) {
    LockedPort locked;
    TBlockSerial& port = *locked.port;
    ASSERT_TRUE(port.IsOpen()) << port.LastErrorText();
    // Far more than the pty holds, so the write is blocked when the peer hangs up.
    const std::string data = Pattern(4 << 20);
    std::string received;
    int32_t result = 0;
    {
        std::jthread peer([&] {
            received = locked.pty.receive(256 << 10, 30000);
            locked.pty.hangUp();
        });
        result = port.WriteBuffer(data.data(), static_cast<int32_t>(data.size()));
    }
    EXPECT_EQ(port.LastError(), EIO) << port.LastErrorText();
    EXPECT_EQ(received.size(), size_t{256} << 10);
    EXPECT_TRUE(received == data.substr(0, received.size())) << "what the peer got is not the start, in order";
    // The count tells how much the device took; some of it died in the pty with the hang-up.
    EXPECT_GE(result, static_cast<int32_t>(received.size()));
    EXPECT_LT(result, static_cast<int32_t>(data.size()));
    locked.expectClosesCleanly();
}

// ---- Signal storms: every blocking call is interrupted again and again ----

class Storm : public PtyPort {};

TEST_F(Storm, ReadsHandOutEveryByteOnceWithoutASpuriousError) {
    // Lines, then a binary tail read by count, sent in uneven pieces with pauses.
    std::string lines;
    for (int i = 0; i < 2000; ++i)
        lines += "line " + std::to_string(i) + " " + std::string(i % 97, 'a' + i % 26) + "\r\n";
    const std::string tail = Pattern(300000);
    const std::string data = lines + tail;
    std::jthread peer([&] {
        for (size_t at = 0, piece = 1; at < data.size(); at += piece, piece = piece * 7 % 4093 + 1) {
            pty.send(data.substr(at, piece));
            if (piece % 5 == 0) std::this_thread::sleep_for(200us);  // pacing, so reads wait for more
        }
    });
    SignalStorm storm;
    std::string got;
    for (int i = 0; i < 2000 && !HasFailure(); ++i) {
        ASSERT_TRUE(port.WaitReadableBuffered(Long));
        got += port.ReadLine(Long) + "\r\n";
        ASSERT_EQ(port.LastError(), ErrorNone) << "line " << i << ": " << port.LastErrorText();
    }
    for (size_t left = tail.size(); left > 0 && !HasFailure();) {
        const auto n = static_cast<int32_t>(std::min<size_t>(left, 7919));
        got += port.ReadText(n, Long);
        ASSERT_EQ(port.LastError(), ErrorNone) << port.LastErrorText();
        left -= static_cast<size_t>(n);
    }
    EXPECT_TRUE(got == data) << "bytes lost, doubled or reordered";
    EXPECT_EQ(port.LineBuffer(), "");
    EXPECT_GT(SignalStorm::hits.load(), 0);
}

TEST_F(Storm, WritesToASlowPeerArriveWholeAndInOrder) {
    // The peer reads in small bites with pauses, so the writer keeps meeting a
    // full pty: short writes, and with the storm, interrupted ones.
    for (bool storming : {false, true}) {
        SCOPED_TRACE(storming ? "under a signal storm" : "quiet");
        const std::string data = Pattern(1 << 20);
        std::string received;
        std::jthread peer([&] {
            while (received.size() < data.size()) {
                const std::string bite = pty.receive(std::min<size_t>(3000, data.size() - received.size()), 30000);
                if (bite.empty()) break;
                received += bite;
                std::this_thread::sleep_for(50us);
            }
        });
        int32_t result;
        {
            std::unique_ptr<SignalStorm> storm = storming ? std::make_unique<SignalStorm>() : nullptr;
            result = port.WriteBuffer(data.data(), static_cast<int32_t>(data.size()));
        }
        EXPECT_EQ(result, static_cast<int32_t>(data.size()));
        EXPECT_EQ(port.LastError(), ErrorNone) << port.LastErrorText();
        peer.join();
        EXPECT_TRUE(received == data) << "got " << received.size() << " bytes, not all in order";
        if (storming) {
            EXPECT_GT(SignalStorm::hits.load(), 0);
        }
    }
}

TEST_F(Storm, WaitsAndDrainGiveNoSpuriousError) {
    SignalStorm storm;
    for (int i = 0; i < 20; ++i) {
        std::jthread peer([&] {
            std::this_thread::sleep_for(2ms);  // the wait must outlast several signals
            pty.send("w");
        });
        EXPECT_TRUE(port.WaitReadable(Long));
        EXPECT_EQ(port.LastError(), ErrorNone) << port.LastErrorText();
        peer.join();
        EXPECT_EQ(port.ReadChunk(Long), "w");
        EXPECT_TRUE(port.WaitWritable(-1));
        EXPECT_EQ(port.LastError(), ErrorNone) << port.LastErrorText();
    }
    // tcdrain fails with EINTR when a signal comes in while it waits, even
    // with SA_RESTART; the port must not report that as the device's failure.
    for (int i = 0; i < 5000 && !HasFailure(); ++i) {
        port.WriteByte('d');
        port.Drain();
        ASSERT_EQ(port.LastError(), ErrorNone) << "drain " << i << ": " << port.LastErrorText();
    }
    EXPECT_EQ(pty.receive(5000).size(), 5000u);
    EXPECT_GT(SignalStorm::hits.load(), 0);
}

TEST_F(Storm, OpeningConfiguringAndClosingGiveNoSpuriousError) {
    SignalStorm storm;
    for (int i = 0; i < 2000 && !HasFailure(); ++i) {
        port.Close();
        ASSERT_EQ(port.LastError(), ErrorNone) << "close " << i << ": " << port.LastErrorText();
        port.Open(pty.slavePath());
        ASSERT_TRUE(port.IsOpen()) << "open " << i << ": " << port.LastErrorText();
        ASSERT_EQ(port.LastError(), ErrorNone) << "open " << i << ": " << port.LastErrorText();
        port.Configure(115200, 8, 'N', 0, false, false);
        ASSERT_EQ(port.LastError(), ErrorNone) << "configure " << i << ": " << port.LastErrorText();
    }
    EXPECT_GT(SignalStorm::hits.load(), 0);
}

// The same, without luck in the timing: the seam interrupts every other drain.
TEST_F(Storm, AnInterruptedDrainIsTakenUpAgain) {
    sys::ScopedCalls guard;
    int calls = 0;
    sys::calls().breakOrDrain = [&](int, int argument) {
        EXPECT_NE(argument, 0) << "a drain, never a break";
        if (++calls % 2 == 1) {
            errno = EINTR;
            return -1;
        }
        return 0;
    };
    port.SetRaiseExcept(true);
    port.Drain();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(port.LastError(), ErrorNone);
}

TEST_F(Storm, TheLimitersSleepSleepsItsTimeAndLosesNothing) {
    constexpr int Writes = 8;
    constexpr int32_t Piece = 500, Limit = 10000;  // each piece books 50 ms
    const std::string data = Pattern(Writes * Piece);
    std::string received;
    std::jthread peer([&] { received = pty.receive(data.size(), 30000); });
    port.SetBandwidthLimit(Limit);
    const auto start = std::chrono::steady_clock::now();
    {
        SignalStorm storm;
        for (int i = 0; i < Writes; ++i) {
            EXPECT_EQ(port.WriteBuffer(data.data() + i * Piece, Piece), Piece);
            EXPECT_EQ(port.LastError(), ErrorNone) << port.LastErrorText();
        }
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    peer.join();
    EXPECT_TRUE(received == data);
    // A lower bound only, which no load can break: an interrupted sleep that
    // did not resume for the time left would end early.
    EXPECT_GE(elapsed, std::chrono::milliseconds((Writes - 1) * (Piece * 1000 / Limit)));
}

// ---- Short and interrupted device reads, which a pty does not make: the seam ----

TEST_F(PtyPort, ShortAndInterruptedDeviceReadsLoseNothing) {
    sys::ScopedCalls guard;
    int calls = 0;
    sys::calls().read = [&](int fd, void* buffer, size_t count) -> ssize_t {
        if (++calls % 2 == 1) {
            errno = EINTR;
            return -1;
        }
        return ::read(fd, buffer, std::min<size_t>(count, 3));  // less than the device has pending
    };
    const std::string data = "first line\r\n" + Pattern(5000) + "second\r\n";
    std::jthread peer([&] { pty.send(data); });
    EXPECT_EQ(port.ReadLine(Long), "first line");
    EXPECT_TRUE(port.ReadText(5000, Long) == Pattern(5000));
    EXPECT_EQ(port.ReadLine(Long), "second");
    EXPECT_EQ(port.LastError(), ErrorNone) << port.LastErrorText();
    EXPECT_EQ(port.LineBuffer(), "");
    EXPECT_GT(calls, static_cast<int>(data.size() / 3) * 2 - 2);
}

// ---- A device descriptor of 1024 or above ----

TEST(HighDescriptor, APortOpenedAbove1023WaitsReadsAndWrites) {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_max < 1100) GTEST_SKIP() << "the descriptor limit here is " << files.rlim_max;
    const rlimit saved = files;
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    // Every free descriptor below 1024 is taken, so the device gets a higher one.
    std::vector<int> fillers;
    for (int fd = 0; fd < 1023;) {
        fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_NE(fd, -1) << std::strerror(errno);
        fillers.push_back(fd);
    }
    {
        Pty pty;
        TBlockSerial port;
        port.SetLinuxLock(false);
        port.Open(pty.slavePath());
        ASSERT_TRUE(port.IsOpen()) << port.LastErrorText();
        EXPECT_GE(port.Handle(), 1024);
        port.Configure(115200, 8, 'N', 0, false, false);
        EXPECT_FALSE(port.WaitReadable(0));
        EXPECT_EQ(port.LastError(), ErrorNone);
        std::jthread peer([&] {
            std::this_thread::sleep_for(5ms);
            pty.send("high\r\nabc");
        });
        EXPECT_TRUE(port.WaitReadable(-1));
        EXPECT_EQ(port.ReadLine(Long), "high");
        EXPECT_EQ(port.ReadText(3, Long), "abc");
        EXPECT_EQ(port.LastError(), ErrorNone);
        EXPECT_TRUE(port.WaitWritable(-1));
        port.WriteText("back");
        EXPECT_EQ(pty.receive(4), "back");
        port.Close();
        EXPECT_EQ(port.LastError(), ErrorNone);
    }
    for (int fd : fillers) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
}

// ---- A flood without a line end ----

TEST_F(PtyPort, ALineFloodBeyondMaxLineLengthIsDroppedAndTheNextLineComes) {
    constexpr int32_t Max = 1000;
    const std::string flood = Pattern(200000);  // neither CR LF nor a terminator ends it early
    ASSERT_EQ(flood.find("\r\n"), std::string::npos);
    std::jthread peer([&] { pty.send(flood + "\r\nnext\r\n"); });
    port.SetMaxLineLength(Max);
    EXPECT_EQ(port.ReadLine(Long), "");
    EXPECT_EQ(port.LastError(), ErrorLineTooLong);
    EXPECT_TRUE(port.LineBuffer().empty()) << "none of the line is kept";
    // The read stops at the first chunk beyond the limit, not at the end of the flood.
    size_t read = 0;
    for (const std::string& count : status.values(HR_ReadCount)) read += std::stoul(count);
    EXPECT_GT(read, static_cast<size_t>(Max));
    EXPECT_LT(read, flood.size());

    // The next read drops the rest of the flood with its line end and hands out the line after it.
    EXPECT_EQ(port.ReadLine(Long), "next");
    EXPECT_EQ(port.LastError(), ErrorNone);
    EXPECT_TRUE(port.LineBuffer().empty());
}

}  // namespace
}  // namespace tervane::test
