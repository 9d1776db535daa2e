// The one place where the serial port meets the operating system.
//
// Every system call of the library goes through this table, whose entries
// are listed once, in SysCalls.def. Each entry defaults to the real call and
// behaves like it: -1 with errno set on failure.
// Tests swap single entries under a ScopedCalls guard to show what a pty
// cannot (modem lines, EIO, EINTR, short writes, the clock).
//
// The table is one for the whole process and is not guarded: swap entries
// only while no other thread uses the library (a test's own body, before it
// starts a peer thread that makes calls through the library, or after it has
// joined it). Calling through the table is safe from any thread.
#pragma once

#include <cerrno>

#include <linux/serial.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tervane/Termios.h"

namespace tervane::sys {

// One address a host name resolved to, ready for socket and connect.
struct ResolvedAddress {
    int family = 0;
    int type = 0;
    int protocol = 0;
    sockaddr_storage address{};
    socklen_t length = 0;
};

struct Calls {
#define TERVANE_SYS_CALL(name, Return, parameters, real) std::function<Return parameters> name;
#include "SysCalls.def"
};

Calls& calls();

// Calls call() again while it fails with EINTR: a signal that interrupts a
// call is no failure of the call. Returns the first other outcome.
template <typename Call>
auto RetryOnSignal(Call&& call) {
    auto result = call();
    while (result == -1 && errno == EINTR) result = call();
    return result;
}

// Calls poll(ms), a wait as poll's (-1 no limit, 0 a look), again for the
// time left while it fails with EINTR: a signal is no answer from a
// descriptor. Returns the first other outcome.
template <typename Poll>
int PollOnSignal(Poll&& poll, int32_t timeoutMs) {
    const int64_t deadline = timeoutMs > 0 ? calls().monotonicMs() + timeoutMs : 0;
    int result;
    while ((result = poll(timeoutMs)) == -1 && errno == EINTR) {
        if (timeoutMs > 0) timeoutMs = static_cast<int32_t>(std::max<int64_t>(0, deadline - calls().monotonicMs()));
    }
    return result;
}

// poll itself, as above.
int PollOnSignal(pollfd* fds, nfds_t count, int32_t timeoutMs);

// Restores the whole table when it goes out of scope.
class ScopedCalls {
public:
    ScopedCalls() : saved_(calls()) {}
    ~ScopedCalls() { calls() = saved_; }
    ScopedCalls(const ScopedCalls&) = delete;
    ScopedCalls& operator=(const ScopedCalls&) = delete;

private:
    Calls saved_;
};

// Owns a descriptor and closes it on every way out.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() {
        // Never retry close on EINTR: the descriptor is gone either way.
        if (fd_ >= 0) calls().close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

}  // namespace tervane::sys
