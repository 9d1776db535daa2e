// The one place where the serial port meets the operating system.
//
// Every system call of the library goes through this table. Each entry
// defaults to the real call and behaves like it: -1 with errno set on failure.
// Tests swap single entries under a ScopedCalls guard to show what a pty
// cannot (modem lines, EIO, EINTR, short writes, the clock).
//
// The table is one for the whole process and is not guarded: swap entries
// only while no other thread uses the library (a test's own body, before it
// starts a peer thread that makes calls through the library, or after it has
// joined it). Calling through the table is safe from any thread.
#pragma once

#include <cerrno>

#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tervane/Termios.h"

namespace tervane::sys {

struct Calls {
    std::function<int(const char* path, int flags, mode_t mode)> open;
    std::function<int(int fd)> close;
    std::function<ssize_t(int fd, void* buffer, size_t count)> read;
    std::function<ssize_t(int fd, const void* buffer, size_t count)> write;
    std::function<int(pollfd* fds, nfds_t count, int timeoutMs)> poll;
    std::function<int(int fd)> clearNonBlocking;
    std::function<int(int fd, int operation)> flock;

    // Terminal requests.
    std::function<int(int fd, int* lines)> getModemLines;        // TIOCMGET
    std::function<int(int fd, const int* lines)> setModemLines;  // TIOCMSET
    std::function<int(int fd, int argument)> breakOrDrain;       // TCSBRK
    std::function<int(int fd, int queues)> flush;                // TCFLSH
    std::function<int(int fd, int* count)> inputPending;         // FIONREAD
    // The classic requests leave out the speed words: the speed code in
    // c_cflag says it all. termios2 adds the words, for exact rates without a
    // code; some kernels and user-mode emulators lack it (ENOSYS).
    std::function<int(int fd, TTermios* attributes)> getAttributes;             // TCGETS
    std::function<int(int fd, const TTermios* attributes)> setAttributes;       // TCSETS
    std::function<int(int fd, TTermios* attributes)> getExactAttributes;        // TCGETS2
    std::function<int(int fd, const TTermios* attributes)> setExactAttributes;  // TCSETS2

    // Files and processes.
    std::function<int(const char* path, struct stat* status)> stat;
    // As stat, about a symbolic link itself rather than what it leads to.
    std::function<int(const char* path, struct stat* status)> lstat;
    std::function<int(int fd, struct stat* status)> fstat;
    // lseek: the new position, or -1.
    std::function<int64_t(int fd, int64_t offset, int whence)> seek;
    std::function<int(const char* path, mode_t mode)> mkdir;
    std::function<int(const char* path, mode_t mode)> chmod;
    std::function<int(int fd, mode_t mode)> fchmod;
    std::function<int(const char* path)> unlink;
    std::function<int32_t()> getpid;
    std::function<int(int32_t pid, int signal)> kill;
    // Entry names of a directory in the order the system yields them; -1 if it cannot be read.
    std::function<int(const char* path, std::vector<std::string>& names)> listDirectory;
    // The text of a symbolic link, as stored; -1 if path is no link or cannot be read.
    std::function<int(const char* path, std::string& target)> readLink;

    // Time.
    std::function<int64_t()> monotonicMs;
    std::function<int64_t()> monotonicNs;  // the same clock, fine enough to pace single bytes
    std::function<uint32_t()> localMsOfDay;
    std::function<void(int64_t ns)> sleepNs;  // resumes after signals for the time left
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
