// An in-memory serial device played through the system-call seam, for the
// fuzz targets. Bytes arrive at instants of a fake clock that moves only when
// the port waits or sleeps, so one run reads a whole conversation in
// microseconds and never touches the system.
#pragma once

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Sys.h"
#include "tervane/BlockSerial.h"

namespace tervane::fuzz {

// A broken property is reported as a crash, which libFuzzer keeps with the input.
[[noreturn]] inline void Fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
    std::abort();
}
#define FUZZ_CHECK(condition) ((condition) ? void() : ::tervane::fuzz::Fail(#condition, __FILE__, __LINE__))

// A system call that no fake stands for: the run would reach the real system.
[[noreturn]] inline void Unexpected(const char* call) {
    std::fprintf(stderr, "unexpected system call: %s\n", call);
    std::abort();
}

// Every entry of the seam fails the run until a target gives it a meaning.
inline void RefuseAllCalls() {
    sys::Calls& c = sys::calls();
    c.open = [](const char*, int, mode_t) -> int { Unexpected("open"); };
    c.close = [](int) -> int { Unexpected("close"); };
    c.read = [](int, void*, size_t) -> ssize_t { Unexpected("read"); };
    c.write = [](int, const void*, size_t) -> ssize_t { Unexpected("write"); };
    c.poll = [](pollfd*, nfds_t, int) -> int { Unexpected("poll"); };
    c.clearNonBlocking = [](int) -> int { Unexpected("clearNonBlocking"); };
    c.flock = [](int, int) -> int { Unexpected("flock"); };
    c.getModemLines = [](int, int*) -> int { Unexpected("getModemLines"); };
    c.setModemLines = [](int, const int*) -> int { Unexpected("setModemLines"); };
    c.breakOrDrain = [](int, int) -> int { Unexpected("breakOrDrain"); };
    c.flush = [](int, int) -> int { Unexpected("flush"); };
    c.inputPending = [](int, int*) -> int { Unexpected("inputPending"); };
    c.getAttributes = [](int, TTermios*) -> int { Unexpected("getAttributes"); };
    c.setAttributes = [](int, const TTermios*) -> int { Unexpected("setAttributes"); };
    c.getExactAttributes = [](int, TTermios*) -> int { Unexpected("getExactAttributes"); };
    c.setExactAttributes = [](int, const TTermios*) -> int { Unexpected("setExactAttributes"); };
    c.stat = [](const char*, struct stat*) -> int { Unexpected("stat"); };
    c.fstat = [](int, struct stat*) -> int { Unexpected("fstat"); };
    c.seek = [](int, int64_t, int) -> int64_t { Unexpected("seek"); };
    c.mkdir = [](const char*, mode_t) -> int { Unexpected("mkdir"); };
    c.chmod = [](const char*, mode_t) -> int { Unexpected("chmod"); };
    c.fchmod = [](int, mode_t) -> int { Unexpected("fchmod"); };
    c.unlink = [](const char*) -> int { Unexpected("unlink"); };
    c.getpid = []() -> int32_t { Unexpected("getpid"); };
    c.kill = [](int32_t, int) -> int { Unexpected("kill"); };
    c.listDirectory = [](const char*, std::vector<std::string>&) -> int { Unexpected("listDirectory"); };
    c.monotonicMs = []() -> int64_t { Unexpected("monotonicMs"); };
    c.localMsOfDay = []() -> uint32_t { Unexpected("localMsOfDay"); };
    c.sleepMs = [](int64_t) { Unexpected("sleepMs"); };
}

class MemoryDevice {
public:
    // Above 1024, where select could not watch it.
    static constexpr int Fd = 1500;

    // Bytes that arrive at the instant at (ms, not before earlier arrivals).
    void arrive(int64_t at, const std::string& bytes) {
        if (bytes.empty()) return;
        stream_ += bytes;
        arrivals_.push_back({std::max(at, lastArrival()), stream_.size()});
        setNow(now_);
    }
    // Once everything has been read and the instant at has come, the device is
    // hung up, as a pty whose master closed: counts fail with EIO, reads give 0.
    void hangUpAt(int64_t at) { hangUpAt_ = std::max(at, lastArrival()); }
    // Every nth read and wait is interrupted by a signal first (0: none).
    void interruptEvery(uint32_t n) { interruptEvery_ = n; }

    // Everything the device ever sends, in order.
    const std::string& stream() const { return stream_; }
    size_t delivered() const { return delivered_; }
    size_t pending() const { return arrived() - delivered_; }
    bool exhausted() const { return delivered_ == stream_.size(); }
    // Moves the clock to the next arrival, as a caller that comes back later; false when none is due.
    bool skipToNextArrival() {
        int64_t next = nextEvent();
        if (next < 0) return false;
        setNow(next);
        return true;
    }
    int64_t now() const { return now_; }

    // Installs the device and opens port on it, without a lock file; call
    // under a sys::ScopedCalls guard.
    void open(TBlockSerial& port) {
        install();
        port.SetLinuxLock(false);
        port.Open("/dev/ttyFUZZ");
        FUZZ_CHECK(port.IsOpen());
    }

    // Installs the device over the seam; call under a sys::ScopedCalls guard.
    void install() {
        RefuseAllCalls();
        sys::Calls& c = sys::calls();
        c.open = [](const char*, int, mode_t) { return Fd; };
        c.close = [](int fd) {
            FUZZ_CHECK(fd == Fd);
            return 0;
        };
        c.clearNonBlocking = [](int) { return 0; };
        c.flock = [](int fd, int) {
            FUZZ_CHECK(fd == Fd);
            return 0;
        };
        // A pty knows no modem lines; these stand for a cable with all lines up.
        c.getModemLines = [](int, int* lines) {
            *lines = 0x1FF;
            return 0;
        };
        c.setModemLines = [](int, const int*) { return 0; };
        c.flush = [](int, int) { return 0; };
        c.inputPending = [this](int fd, int* count) {
            FUZZ_CHECK(fd == Fd);
            if (hungUp()) {
                errno = EIO;
                return -1;
            }
            *count = static_cast<int>(pending());
            return 0;
        };
        c.read = [this](int fd, void* buffer, size_t count) -> ssize_t {
            FUZZ_CHECK(fd == Fd);
            if (interrupted()) {
                errno = EINTR;
                return -1;
            }
            if (hungUp()) return 0;
            // A blocking read waits for the next arrival; one that nothing will end is a hang.
            if (pending() == 0 && count > 0) {
                FUZZ_CHECK(skipToNextArrival());
                if (hungUp()) return 0;
            }
            size_t n = std::min(count, pending());
            std::memcpy(buffer, stream_.data() + delivered_, n);
            delivered_ += n;
            return static_cast<ssize_t>(n);
        };
        c.poll = [this](pollfd* fds, nfds_t count, int timeoutMs) {
            FUZZ_CHECK(count == 1 && fds[0].fd == Fd);
            if (interrupted()) {
                setNow(now_ + 1);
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
                FUZZ_CHECK(timeoutMs >= 0 || next >= 0);
                if (next < 0 || (timeoutMs >= 0 && next > now_ + timeoutMs)) {
                    setNow(now_ + timeoutMs);
                    return 0;
                }
                setNow(next);
            }
            fds[0].revents = static_cast<short>(hungUp() ? POLLHUP : POLLIN);
            return 1;
        };
        c.monotonicMs = [this] { return now_; };
        c.localMsOfDay = [this] { return static_cast<uint32_t>(now_ % (24 * 3600 * 1000)); };
        c.sleepMs = [this](int64_t ms) { setNow(now_ + ms); };
    }

private:
    struct Arrival {
        int64_t at;
        size_t end;  // offset in stream_ just past the bytes of this arrival
    };

    int64_t lastArrival() const { return arrivals_.empty() ? 0 : arrivals_.back().at; }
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
    int64_t now_ = 0;
    int64_t hangUpAt_ = -1;
    uint32_t interruptEvery_ = 0;
    uint32_t calls_ = 0;
};

}  // namespace tervane::fuzz
