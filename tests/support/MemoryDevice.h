// An in-memory serial device and clocks, played through the system-call seam.
// Bytes arrive at instants of a fake monotonic clock that moves only when the
// port waits or sleeps (or a test says time passed), so a conversation with
// exact timing reads in microseconds. The clock counts nanoseconds; tests
// speak in milliseconds unless they need less. It stands either for the whole
// system (open) or for the reading side and the clocks of a port opened on a
// pty (installInput), whose writes then reach the pty.
#pragma once

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "RefuseAllCalls.h"
#include "Require.h"
#include "Sys.h"
#include "tervane/BlockSerial.h"

namespace tervane::test {

class MemoryDevice {
public:
    // Above 1024, where select could not watch it.
    static constexpr int Fd = 1500;
    // The clock's first instant, away from 0 so that a booked tick is never 0.
    static constexpr int64_t Start = 50000;
    static constexpr int64_t NsPerMs = 1'000'000;

    // Bytes that arrive `after` ms past the start (not before earlier arrivals).
    void arrive(int64_t after, const std::string& bytes) {
        if (bytes.empty()) return;
        stream_ += bytes;
        arrivals_.push_back({std::max((Start + after) * NsPerMs, lastArrival()), stream_.size()});
        setNow(now_);
    }
    // Once everything has been read and `after` ms past the start have come, the
    // device is hung up, as a pty whose master closed: counts fail with EIO,
    // reads give 0, waits report POLLHUP.
    void hangUpAt(int64_t after) { hangUpAt_ = std::max((Start + after) * NsPerMs, lastArrival()); }
    // Every nth read and wait is interrupted by a signal first (0: none).
    void interruptEvery(uint32_t n) { interruptEvery_ = n; }
    // The wall-clock tick as a function of the monotonic instant, so it can jump.
    void setWallClock(std::function<uint32_t(int64_t)> wall) { wall_ = std::move(wall); }
    // The caller spends ms outside the port.
    void advance(int64_t ms) { advanceNs(ms * NsPerMs); }
    void advanceNs(int64_t ns) { setNow(now_ + ns); }
    // Moves the clock to the next arrival, as a caller that comes back later; false when none is due.
    bool skipToNextArrival() {
        int64_t next = nextEvent();
        if (next < 0) return false;
        setNow(next);
        return true;
    }

    // Everything the device ever sends, in order.
    const std::string& stream() const { return stream_; }
    size_t delivered() const { return delivered_; }
    size_t pending() const { return arrived() - delivered_; }
    bool exhausted() const { return delivered_ == stream_.size(); }
    int64_t now() const { return now_ / NsPerMs; }
    int64_t nowNs() const { return now_; }
    // The port's sleeps, in ns, in order.
    const std::vector<int64_t>& slept() const { return slept_; }

    // Stands for the whole system and opens port on the device, without a lock
    // file; any other system call fails the run. Call under a sys::ScopedCalls guard.
    void open(TBlockSerial& port) {
        install();
        port.SetLinuxLock(false);
        port.Open("/dev/ttyMEMORY");
        REQUIRE(port.IsOpen());
    }

    // Stands for the whole system: a device that opens as Fd, and the clocks;
    // any other system call fails the run. Call under a sys::ScopedCalls guard.
    void install() {
        RefuseAllCalls();
        sys::Calls& c = sys::calls();
        c.open = [](const char*, int, mode_t) { return Fd; };
        c.close = [](int fd) {
            REQUIRE(fd == Fd);
            return 0;
        };
        c.clearNonBlocking = [](int) { return 0; };
        // The port notes which process opened it.
        c.getpid = [] { return 1000; };
        c.flock = [](int fd, int) {
            REQUIRE(fd == Fd);
            return 0;
        };
        // A pty knows no modem lines; these stand for a cable with all lines up.
        c.getModemLines = [](int, int* lines) {
            *lines = 0x1FF;
            return 0;
        };
        c.setModemLines = [](int, const int*) { return 0; };
        c.flush = [](int, int) { return 0; };
        // No other program holds it in exclusive mode.
        c.getExclusive = [](int, int* on) {
            *on = 0;
            return 0;
        };
        installInput(Fd);
    }

    // Stands for the reading side and the clocks of a port already open on a
    // real device, whose other calls stay real. Call under a sys::ScopedCalls guard.
    void installInput() { installInput(AnyFd); }

private:
    static constexpr int AnyFd = -1;

    struct Arrival {
        int64_t at;  // ns
        size_t end;  // offset in stream_ just past the bytes of this arrival
    };

    void installInput(int deviceFd) {
        auto isDevice = [deviceFd](int fd) { return deviceFd == AnyFd || fd == deviceFd; };
        sys::Calls& c = sys::calls();
        c.inputPending = [this, isDevice](int fd, int* count) {
            REQUIRE(isDevice(fd));
            if (hungUp()) {
                errno = EIO;
                return -1;
            }
            *count = static_cast<int>(pending());
            return 0;
        };
        c.read = [this, isDevice](int fd, void* buffer, size_t count) -> ssize_t {
            REQUIRE(isDevice(fd));
            if (interrupted()) {
                errno = EINTR;
                return -1;
            }
            if (hungUp()) return 0;
            // A blocking read waits for the next arrival; one that nothing will end is a hang.
            if (pending() == 0 && count > 0) {
                REQUIRE(skipToNextArrival());
                if (hungUp()) return 0;
            }
            size_t n = std::min(count, pending());
            std::memcpy(buffer, stream_.data() + delivered_, n);
            delivered_ += n;
            return static_cast<ssize_t>(n);
        };
        c.poll = [this, isDevice](pollfd* fds, nfds_t count, int timeoutMs) {
            REQUIRE(count == 1 && isDevice(fds[0].fd));
            if (interrupted()) {
                setNow(now_ + NsPerMs);
                errno = EINTR;
                return -1;
            }
            fds[0].revents = 0;
            if (fds[0].events & POLLOUT) {
                fds[0].revents = POLLOUT;
                return 1;
            }
            int64_t next = nextEvent();
            if (pending() == 0 && !hungUp()) {
                // A wait without limit on a device that stays quiet would never return.
                REQUIRE(timeoutMs >= 0 || next >= 0);
                if (next < 0 || (timeoutMs >= 0 && next > now_ + timeoutMs * NsPerMs)) {
                    setNow(now_ + timeoutMs * NsPerMs);
                    return 0;
                }
                setNow(next);
            }
            fds[0].revents = static_cast<short>(hungUp() ? POLLHUP : POLLIN);
            return 1;
        };
        c.monotonicMs = [this] { return now(); };
        c.monotonicNs = [this] { return now_; };
        // Rounded to the millisecond, as the system's wall tick is.
        c.localMsOfDay = [this] { return wall_((now_ + NsPerMs / 2) / NsPerMs); };
        c.sleepNs = [this](int64_t ns) {
            slept_.push_back(ns);
            setNow(now_ + ns);
        };
    }

    int64_t lastArrival() const { return arrivals_.empty() ? Start * NsPerMs : arrivals_.back().at; }
    size_t arrived() const { return arrivedCount_ == 0 ? 0 : arrivals_[arrivedCount_ - 1].end; }
    // The clock only moves on.
    void setNow(int64_t at) {
        now_ = std::max(now_, at);
        while (arrivedCount_ < arrivals_.size() && arrivals_[arrivedCount_].at <= now_) ++arrivedCount_;
    }
    bool hungUp() const { return hangUpAt_ >= 0 && now_ >= hangUpAt_ && exhausted(); }
    // The instant of the next arrival or hang-up still to come, or -1.
    int64_t nextEvent() const {
        if (arrivedCount_ < arrivals_.size()) return arrivals_[arrivedCount_].at;
        return hangUpAt_ > now_ ? hangUpAt_ : -1;
    }
    bool interrupted() { return interruptEvery_ != 0 && ++calls_ % interruptEvery_ == 0; }

    std::string stream_;
    std::vector<Arrival> arrivals_;
    size_t arrivedCount_ = 0;  // arrivals that have come by now_
    size_t delivered_ = 0;
    int64_t now_ = Start * NsPerMs;
    int64_t hangUpAt_ = -1;  // ns
    uint32_t interruptEvery_ = 0;
    uint32_t calls_ = 0;
    std::vector<int64_t> slept_;
    std::function<uint32_t(int64_t)> wall_ = [](int64_t t) { return static_cast<uint32_t>(t % (24 * 3600 * 1000)); };
};

}  // namespace tervane::test
