/*
 * Supplies the operating-system side of the seam: the system-call table built from SysCalls.def,
 * and the file-local helpers for clocks, sleeping, directories, links, descriptor flags and event
 * descriptors, which only that table can reach. calls() builds the table once, on first use, and
 * every call and every swap then goes through that one object. PollOnSignal reads the clock
 * through the table too, so a test's swapped clock also governs how long a retried wait lasts.
 */
#include "Sys.h"

#include <asm/termbits.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <ctime>

namespace tervane::sys {
namespace {

// TTermios is handed to the kernel in place of termios2, so its size must be the kernel's; the
// second check pins termios2 as plain termios with the speed words after it.
static_assert(sizeof(TTermios) == sizeof(termios2), "TTermios must match the kernel's termios2");
static_assert(offsetof(termios2, c_ispeed) == sizeof(termios),
              "termios2 must be termios with the speed words after it");

constexpr int64_t NsPerSecond = 1'000'000'000;

int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * NsPerSecond + now.tv_nsec;
}

int64_t MonotonicMs() { return MonotonicNs() / 1'000'000; }

uint32_t LocalMsOfDay() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    constexpr int64_t msPerDay = 24 * 3600 * 1000;
    // At 13:05:07.9996 this is 47107 seconds, and 47107000 + 1000 gives 47108000 ms after
    // rounding.
    int64_t secondOfDay = (int64_t{local.tm_hour} * 60 + local.tm_min) * 60 + local.tm_sec;
    // Rounded to the millisecond; the last half millisecond of a day is the next day's 0.
    return static_cast<uint32_t>((secondOfDay * 1000 + (now.tv_nsec + 500000) / 1000000) % msPerDay);
}

void SleepNs(int64_t ns) {
    if (ns < 0) ns = 0;
    timespec left{static_cast<time_t>(ns / NsPerSecond), static_cast<long>(ns % NsPerSecond)};
    // nanosleep writes the time not yet slept back into left, so a retry after a signal sleeps
    // only the rest, not the whole span again.
    RetryOnSignal([&] { return nanosleep(&left, &left); });
}

int ListDirectory(const char* path, std::vector<std::string>& names) {
    DIR* dir = opendir(path);
    if (dir == nullptr) return -1;
    while (dirent* entry = readdir(dir)) names.emplace_back(entry->d_name);
    closedir(dir);
    return 0;
}

int ReadLink(const char* path, std::string& target) {
    char buffer[PATH_MAX];
    ssize_t length = ::readlink(path, buffer, sizeof buffer);
    if (length == -1) return -1;
    // A full buffer may hold a cut-off target.
    if (length == static_cast<ssize_t>(sizeof buffer)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    target.assign(buffer, static_cast<size_t>(length));
    return 0;
}

int ClearNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1) return -1;
    // Reading the flags first keeps every other status flag of the descriptor as it was.
    return fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

int SetNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1) return -1;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Only write(2): safe in a signal handler.
int RaiseEvent(int fd) {
    const uint64_t one = 1;
    return ::write(fd, &one, sizeof one) == sizeof one ? 0 : -1;
}

int TakeEvent(int fd) {
    uint64_t count = 0;
    return ::read(fd, &count, sizeof count) == sizeof count ? 0 : -1;
}

Calls RealCalls() {
    Calls c;
// Each entry of SysCalls.def becomes a lambda with that entry's parameters that returns the real
// call's result.
#define TERVANE_SYS_CALL(name, Return, parameters, real) c.name = [] parameters -> Return { return real; };
#include "SysCalls.def"
    return c;
}

}  // namespace

int PollOnSignal(pollfd* fds, nfds_t count, int32_t timeoutMs) {
    // The deadline is fixed once, so repeated signals cannot stretch the wait: 1000 ms interrupted
    // after 400 ms is retried with 600, and one past the deadline with 0; -1 and 0 pass through
    // unchanged.
    const int64_t deadline = timeoutMs > 0 ? calls().monotonicMs() + timeoutMs : 0;
    int result;
    while ((result = calls().poll(fds, count, timeoutMs)) == -1 && errno == EINTR) {
        if (timeoutMs > 0) timeoutMs = static_cast<int32_t>(std::max<int64_t>(0, deadline - calls().monotonicMs()));
    }
    return result;
}

Calls& calls() {
    // A function-local static is built once, on first use, even when several threads reach it;
    // ScopedCalls assigns over this same object.
    static Calls table = RealCalls();
    return table;
}

}  // namespace tervane::sys
