#include "Sys.h"

#include <asm/termbits.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <ctime>

namespace tervane::sys {
namespace {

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
    int64_t secondOfDay = (int64_t{local.tm_hour} * 60 + local.tm_min) * 60 + local.tm_sec;
    // Rounded to the millisecond; the last half millisecond of a day is the next day's 0.
    return static_cast<uint32_t>((secondOfDay * 1000 + (now.tv_nsec + 500000) / 1000000) % msPerDay);
}

void SleepNs(int64_t ns) {
    if (ns < 0) ns = 0;
    timespec left{static_cast<time_t>(ns / NsPerSecond), static_cast<long>(ns % NsPerSecond)};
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
    return fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

Calls RealCalls() {
    Calls c;
    c.open = [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); };
    c.close = [](int fd) { return ::close(fd); };
    c.read = [](int fd, void* buffer, size_t count) { return ::read(fd, buffer, count); };
    c.write = [](int fd, const void* buffer, size_t count) { return ::write(fd, buffer, count); };
    c.poll = [](pollfd* fds, nfds_t count, int timeoutMs) { return ::poll(fds, count, timeoutMs); };
    c.clearNonBlocking = ClearNonBlocking;
    c.flock = [](int fd, int operation) { return ::flock(fd, operation); };
    c.getModemLines = [](int fd, int* lines) { return ::ioctl(fd, TIOCMGET, lines); };
    c.setModemLines = [](int fd, const int* lines) { return ::ioctl(fd, TIOCMSET, lines); };
    c.breakOrDrain = [](int fd, int argument) { return ::ioctl(fd, TCSBRK, argument); };
    c.flush = [](int fd, int queues) { return ::ioctl(fd, TCFLSH, queues); };
    c.inputPending = [](int fd, int* count) { return ::ioctl(fd, FIONREAD, count); };
    // TTermios is the kernel's termios with the speed words after it, so the
    // classic requests read and write its first part.
    c.getAttributes = [](int fd, TTermios* attributes) { return ::ioctl(fd, TCGETS, attributes); };
    c.setAttributes = [](int fd, const TTermios* attributes) { return ::ioctl(fd, TCSETS, attributes); };
    c.getExactAttributes = [](int fd, TTermios* attributes) { return ::ioctl(fd, TCGETS2, attributes); };
    c.setExactAttributes = [](int fd, const TTermios* attributes) { return ::ioctl(fd, TCSETS2, attributes); };
    c.stat = [](const char* path, struct stat* status) { return ::stat(path, status); };
    c.lstat = [](const char* path, struct stat* status) { return ::lstat(path, status); };
    c.fstat = [](int fd, struct stat* status) { return ::fstat(fd, status); };
    c.seek = [](int fd, int64_t offset, int whence) { return int64_t{::lseek(fd, offset, whence)}; };
    c.mkdir = [](const char* path, mode_t mode) { return ::mkdir(path, mode); };
    c.chmod = [](const char* path, mode_t mode) { return ::chmod(path, mode); };
    c.fchmod = [](int fd, mode_t mode) { return ::fchmod(fd, mode); };
    c.unlink = [](const char* path) { return ::unlink(path); };
    c.getpid = []() { return static_cast<int32_t>(::getpid()); };
    c.kill = [](int32_t pid, int signal) { return ::kill(pid, signal); };
    c.listDirectory = ListDirectory;
    c.readLink = ReadLink;
    c.monotonicMs = MonotonicMs;
    c.monotonicNs = MonotonicNs;
    c.localMsOfDay = LocalMsOfDay;
    c.sleepNs = SleepNs;
    return c;
}

}  // namespace

Calls& calls() {
    static Calls table = RealCalls();
    return table;
}

}  // namespace tervane::sys
