#include "Sys.h"

#include <asm/termbits.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstring>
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

int Resolve(const char* host, const char* service, std::vector<ResolvedAddress>& addresses) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int failure = getaddrinfo(host, service, &hints, &found);
    if (failure != 0) {
        // The resolver's own codes are no errno values.
        switch (failure) {
            case EAI_SYSTEM: break;
            case EAI_MEMORY: errno = ENOMEM; break;
            case EAI_AGAIN: errno = EAGAIN; break;
            default: errno = ENXIO; break;
        }
        return -1;
    }
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
        ResolvedAddress address;
        address.family = entry->ai_family;
        address.type = entry->ai_socktype;
        address.protocol = entry->ai_protocol;
        std::memcpy(&address.address, entry->ai_addr, entry->ai_addrlen);
        address.length = entry->ai_addrlen;
        addresses.push_back(address);
    }
    freeaddrinfo(found);
    return 0;
}

Calls RealCalls() {
    Calls c;
#define TERVANE_SYS_CALL(name, Return, parameters, real) c.name = [] parameters -> Return { return real; };
#include "SysCalls.def"
    return c;
}

}  // namespace

int PollOnSignal(pollfd* fds, nfds_t count, int32_t timeoutMs) {
    return PollOnSignal([&](int32_t ms) { return calls().poll(fds, count, ms); }, timeoutMs);
}

Calls& calls() {
    static Calls table = RealCalls();
    return table;
}

}  // namespace tervane::sys
