// Opening a device by any name, on a lock directory played through the
// system-call seam. ParsePortNumber and the lock-file name must agree with a
// plain reading of the rules (a name with a ".." part or a NUL byte is not
// locked); every lock path the system sees lies inside the lock directory; a
// lock of an ended process is taken over exactly when RemoveStaleLock asks;
// an open that succeeds leaves one lock file holding the process number,
// Close removes it, and an open that fails leaves nothing.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "MemoryDevice.h"
#include "NetworkPort.h"
#include "Require.h"
#include "tervane/BlockSerial.h"

namespace tervane::fuzz {
namespace {

using test::MemoryDevice;

constexpr int LockFd = 1600;
constexpr const char* LockDirectory = "/var/lock";

// Blanks, at most one sign, one or more digits and nothing else, within 32 bits.
std::optional<int32_t> Decimal(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
        if (value > int64_t{1} << 31) return std::nullopt;
    }
    value = negative ? -value : value;
    if (value > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return static_cast<int32_t>(value);
}

// The process number a lock may be taken over from once its process has
// ended: blanks, digits and at most a final newline, above 0.
std::optional<int32_t> StaleOwner(const std::string& content) {
    const size_t start = content.find_first_not_of(' ');
    if (start == std::string::npos) return std::nullopt;
    std::string digits = content.substr(start);
    if (!digits.empty() && digits.back() == '\n') digits.pop_back();
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    // Leading zeros pad the number, as blanks do.
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    if (digits.size() > 10) return std::nullopt;
    const int64_t value = std::stoll(digits);
    if (value <= 0 || value > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return static_cast<int32_t>(value);
}

int32_t ExpectedPortNumber(const std::string& name) {
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    int32_t number = -1;
    if (upper.rfind("COM", 0) == 0) {
        const int64_t n = int64_t{Decimal(name.substr(3)).value_or(0)} - 1;
        number = n < std::numeric_limits<int32_t>::min() ? -1 : static_cast<int32_t>(n);
    }
    if (upper.rfind("/DEV/TTYS", 0) == 0) number = Decimal(name.substr(9)).value_or(-1);
    return number;
}

// The path as the system resolves it by name alone: up to the first NUL, with
// ".", ".." and repeated slashes worked out.
std::string Resolved(const char* path) {
    std::vector<std::string> parts;
    std::string text(path);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        std::string part = text.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string resolved;
    for (const std::string& part : parts) resolved += "/" + part;
    return resolved.empty() ? "/" : resolved;
}

// Whether a path has a ".." part, read as the byte string it is: ".." at the
// start or after a slash, and at the end or before one.
bool ClimbsUp(const std::string& path) {
    static const std::regex parentPart(R"((^|/)\.\.(/|$))");
    return std::regex_search(path, parentPart);
}

// A lock file lies in the lock directory itself, never above or beside it.
bool InLockDirectory(const char* path) {
    const std::string resolved = Resolved(path);
    const std::string prefix = std::string(LockDirectory) + "/";
    return resolved.size() > prefix.size() && resolved.compare(0, prefix.size(), prefix) == 0;
}

struct LockDirectoryModel {
    bool exists = true;
    std::map<std::string, std::string> files;  // resolved path -> content
    std::map<std::string, mode_t> modes;
    std::map<std::string, ino_t> inodes;  // a new number for every file made
    ino_t nextInode = 1;
    std::string openFile;  // the file behind LockFd
    size_t readPosition = 0;
    std::vector<std::string> devicesOpened;
    int processQueries = 0;

    // This process and one other are alive; every other number names none.
    void install(int32_t pid, int32_t livePid) {
        sys::Calls& c = sys::calls();
        c.getpid = [pid] { return pid; };
        c.kill = [this, pid, livePid](int32_t target, int signal) {
            // 0 and below would ask about groups of processes.
            REQUIRE(target > 0 && signal == 0);
            ++processQueries;
            if (target == pid || target == livePid) return 0;
            errno = ESRCH;
            return -1;
        };
        c.stat = [this](const char* path, struct stat* status) {
            *status = {};
            if (std::string(path) == LockDirectory) {
                if (!exists) {
                    errno = ENOENT;
                    return -1;
                }
                status->st_mode = S_IFDIR | 0755;
                return 0;
            }
            REQUIRE(InLockDirectory(path));
            if (files.count(Resolved(path)) == 0) {
                errno = ENOENT;
                return -1;
            }
            status->st_mode = S_IFREG | modes[Resolved(path)];
            status->st_ino = inodes[Resolved(path)];
            return 0;
        };
        // The directory holds no links.
        c.lstat = c.stat;
        c.fstat = [this](int fd, struct stat* status) {
            REQUIRE(fd == LockFd);
            *status = {};
            status->st_mode = S_IFREG | modes[openFile];
            status->st_ino = inodes[openFile];
            return 0;
        };
        // No other process holds a lock.
        c.flock = [](int fd, int) {
            REQUIRE(fd == MemoryDevice::Fd || fd == LockFd);
            return 0;
        };
        c.seek = [this](int fd, int64_t offset, int whence) -> int64_t {
            REQUIRE(fd == LockFd && offset == 0 && whence == SEEK_SET);
            readPosition = 0;
            return 0;
        };
        c.mkdir = [this](const char* path, mode_t) {
            REQUIRE(std::string(path) == LockDirectory && !exists);
            exists = true;
            return 0;
        };
        // A lock directory made here is open to everyone, as the system's.
        c.chmod = [this](const char* path, mode_t mode) {
            REQUIRE(std::string(path) == LockDirectory && exists && mode == 01777);
            return 0;
        };
        c.open = [this](const char* path, int flags, mode_t mode) {
            // The device is opened for reading and writing, a lock file never.
            if ((flags & O_ACCMODE) == O_RDWR) {
                REQUIRE((flags & O_CREAT) == 0);
                devicesOpened.emplace_back(path);
                return MemoryDevice::Fd;
            }
            REQUIRE(InLockDirectory(path));
            const std::string resolved = Resolved(path);
            // Only plain names directly in the directory can be made.
            const std::string name = resolved.substr(std::string(LockDirectory).size() + 1);
            if (!exists || name.find('/') != std::string::npos) {
                errno = ENOENT;
                return -1;
            }
            if (flags & O_CREAT) {
                REQUIRE((flags & O_EXCL) != 0);
                if (files.count(resolved) != 0) {
                    errno = EEXIST;
                    return -1;
                }
                files[resolved] = "";
                modes[resolved] = mode & 0644;  // as under a umask of 022
                inodes[resolved] = nextInode++;
            } else if (files.count(resolved) == 0) {
                errno = ENOENT;
                return -1;
            }
            openFile = resolved;
            readPosition = 0;
            return LockFd;
        };
        c.write = [this](int fd, const void* buffer, size_t count) -> ssize_t {
            REQUIRE(fd == LockFd);
            files[openFile].append(static_cast<const char*>(buffer), count);
            return static_cast<ssize_t>(count);
        };
        c.read = [this](int fd, void* buffer, size_t count) -> ssize_t {
            REQUIRE(fd == LockFd);
            const std::string& content = files[openFile];
            size_t n = std::min(count, content.size() - readPosition);
            std::memcpy(buffer, content.data() + readPosition, n);
            readPosition += n;
            return static_cast<ssize_t>(n);
        };
        c.fchmod = [this](int fd, mode_t mode) {
            REQUIRE(fd == LockFd);
            modes[openFile] = mode;
            return 0;
        };
        c.unlink = [this](const char* path) {
            REQUIRE(InLockDirectory(path));
            if (files.erase(Resolved(path)) == 0) {
                errno = ENOENT;
                return -1;
            }
            return 0;
        };
        c.close = [](int fd) {
            REQUIRE(fd == MemoryDevice::Fd || fd == LockFd);
            return 0;
        };
    }
};

}  // namespace

void Run(FuzzedDataProvider& input) {
    const bool directoryExists = input.ConsumeBool();
    const int32_t pid = input.ConsumeIntegralInRange<int32_t>(1, std::numeric_limits<int32_t>::max());
    const bool lockPresent = input.ConsumeBool();
    const std::string lockContent = lockPresent ? input.ConsumeRandomLengthString(40) : "";
    const bool removeStale = input.ConsumeBool();
    const int32_t livePid = input.ConsumeIntegral<int32_t>();
    const std::string name = input.ConsumeRemainingBytesAsString();
    // A port on another machine has no lock file and opens no device: its names have tests of their own.
    if (IsNetworkName(name)) return;

    sys::ScopedCalls guard;
    MemoryDevice device;
    device.install();
    LockDirectoryModel lockDirectory;
    lockDirectory.exists = directoryExists || lockPresent;
    lockDirectory.install(pid, livePid);

    TBlockSerial probe;
    probe.ParsePortNumber(name);
    const int32_t number = ExpectedPortNumber(name);
    REQUIRE(probe.PortNumber() == number);

    const std::string expectedDevice = number >= 0 ? "/dev/ttyS" + std::to_string(number) : name;
    const size_t dev = expectedDevice.find("/dev/");
    const std::string lockedPart = dev == std::string::npos ? expectedDevice : expectedDevice.substr(dev + 5);
    std::string lockName = lockedPart;
    std::replace(lockName.begin(), lockName.end(), '/', '_');
    const std::string expectedLock = std::string(LockDirectory) + "/LCK.." + lockName;
    // A lock file of another process, under the name the device locks.
    std::string present;
    const bool usable = !ClimbsUp(lockedPart) && lockedPart.find('\0') == std::string::npos;
    if (lockPresent && usable) {
        present = expectedLock;
        lockDirectory.files[present] = lockContent;
        lockDirectory.modes[present] = 0644;
        lockDirectory.inodes[present] = lockDirectory.nextInode++;
    }
    const std::optional<int32_t> staleOwner = StaleOwner(lockContent);
    const bool takenOver =
        removeStale && !present.empty() && staleOwner && *staleOwner != pid && *staleOwner != livePid;

    {
        TBlockSerial port;
        port.SetRemoveStaleLock(removeStale);
        port.Open(name);
        if (!removeStale) REQUIRE(lockDirectory.processQueries == 0);
        REQUIRE(port.Device() == expectedDevice);
        REQUIRE(port.LockFilePath() == expectedLock);
        if (port.IsOpen()) {
            REQUIRE(present.empty() || takenOver);
            REQUIRE(port.LastError() == ErrorNone && port.PortNumber() == number);
            REQUIRE(lockDirectory.devicesOpened == std::vector<std::string>{expectedDevice.c_str()});
            REQUIRE(lockDirectory.files.size() == 1);
            const auto& [path, content] = *lockDirectory.files.begin();
            REQUIRE(path == Resolved(expectedLock.c_str()));
            char text[16];
            std::snprintf(text, sizeof text, "%10d\n", pid);
            REQUIRE(content == text);
            REQUIRE((lockDirectory.modes[path] & 0666) == 0666);
            REQUIRE(port.ReadLockOwner() == pid);
            port.Close();
            REQUIRE(!port.IsOpen() && port.LastError() == ErrorNone);
        } else {
            REQUIRE(lockDirectory.devicesOpened.empty());
            if (!present.empty()) {
                REQUIRE(!takenOver);
                REQUIRE(port.LastError() == ErrorPortOwned);
                REQUIRE(lockDirectory.files.size() == 1 && lockDirectory.files[present] == lockContent);
                const size_t end = lockContent.find('\n');
                REQUIRE(port.ReadLockOwner() == Decimal(lockContent.substr(0, end)).value_or(-1));
                lockDirectory.files.clear();
            } else {
                REQUIRE(port.LastError() == ErrorLockFailed);
            }
            // A lock name that climbs up or that the system would read only in part is refused.
            if (!usable) REQUIRE(port.LastError() == ErrorLockFailed);
        }
    }
    // Nothing left behind, whichever way it went.
    REQUIRE(lockDirectory.files.empty());
}

}  // namespace tervane::fuzz
