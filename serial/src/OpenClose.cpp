// Opening, device locking and closing.
#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include "Integer.h"
#include "Sys.h"
#include "tervane/BlockSerial.h"

namespace tervane {
namespace {

constexpr const char* LockDirectory = "/var/lock";
// As the system makes it: anyone may take a lock, nobody may remove another's.
constexpr mode_t LockDirectoryMode = 01777;

bool IsDirectory(const std::string& path) {
    struct stat status {};
    return sys::calls().stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool IsFile(const std::string& path) {
    struct stat status {};
    return sys::calls().stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}

// What a device's lock is named after: the part of its name after the first
// "/dev/", or all of the name when it has none.
std::string LockedPart(const std::string& device) {
    size_t dev = device.find("/dev/");
    return dev == std::string::npos ? device : device.substr(dev + 5);
}

// A name with a ".." part is never locked: it does not say which device it
// leads to. Nor is one holding a NUL byte: the system reads a path only up to
// it, so the lock tested would not be the one named.
bool Lockable(const std::string& device) {
    const std::string part = LockedPart(device);
    if (part.find('\0') != std::string::npos) return false;
    size_t start = 0;
    while (start <= part.size()) {
        size_t end = part.find('/', start);
        if (end == std::string::npos) end = part.size();
        if (part.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            sys::RetryOnSignal([&] { return sys::calls().write(fd, bytes.data() + done, bytes.size() - done); });
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A lock file this object made, removed when the owner goes. Only a file made
// here ever gets an owner, so a lock of another process is never removed.
class OwnedLock {
public:
    explicit OwnedLock(std::string path = {}) : path_(std::move(path)) {}
    ~OwnedLock() {
        if (!path_.empty()) sys::calls().unlink(path_.c_str());
    }
    OwnedLock(const OwnedLock&) = delete;
    OwnedLock& operator=(const OwnedLock&) = delete;

    void adopt(std::string path) { path_ = std::move(path); }
    std::string release() { return std::exchange(path_, {}); }

private:
    std::string path_;
};

// The process number a lock file holds: blanks, decimal digits and a newline,
// or the digits alone as some programs write them; 0 for anything else. A link
// planted at the lock path is not followed, and a pipe there does not block.
int32_t LockFileOwner(const std::string& path) {
    sys::UniqueFd fd(sys::calls().open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
    if (fd.get() == -1) return 0;
    std::string content;
    char buffer[64];
    for (;;) {
        const ssize_t n = sys::RetryOnSignal([&] { return sys::calls().read(fd.get(), buffer, sizeof buffer); });
        if (n == -1) return 0;
        if (n == 0) break;
        content.append(buffer, static_cast<size_t>(n));
        if (content.size() > sizeof buffer) return 0;  // a lock file is one short line
    }
    size_t digits = content.find_first_not_of(' ');
    size_t end = content.find_first_not_of("0123456789", digits);
    if (digits == std::string::npos || end == digits) return 0;
    if (end != std::string::npos && content.compare(end, std::string::npos, "\n") != 0) return 0;
    return ParseInteger(content.substr(digits, end - digits), 0);
}

// Removes a lock file whose process has ended. The file is read once more just
// before the removal: another program may have taken the device over since.
bool RemoveLockOfEndedProcess(const std::string& path) {
    const int32_t owner = LockFileOwner(path);
    if (owner <= 0 || sys::calls().kill(owner, 0) == 0 || errno != ESRCH) return false;
    return LockFileOwner(path) == owner && sys::calls().unlink(path.c_str()) == 0;
}

}  // namespace

TBlockSerial::~TBlockSerial() {
    try {
        Close();
    } catch (...) {
        // Close gives the device and its lock back before it raises, and the
        // status hook is called after that: only the exception is dropped.
    }
}

void TBlockSerial::ParsePortNumber(const std::string& name) {
    portNumber_ = -1;
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper.rfind("COM", 0) == 0) {
        // "COM-2147483648" cannot be decremented in 32 bits; it names no port.
        int32_t number = ParseInteger(name.substr(3), 0);
        portNumber_ = number == INT32_MIN ? -1 : number - 1;
    }
    if (upper.rfind("/DEV/TTYS", 0) == 0) portNumber_ = ParseInteger(name.substr(9), -1);
}

std::string TBlockSerial::LockFilePath() {
    // Each "/" becomes "_": a name in a folder under /dev locks as other
    // programs lock it, in the lock directory itself.
    std::string name = LockedPart(device_);
    std::replace(name.begin(), name.end(), '/', '_');
    return std::string(LockDirectory) + "/LCK.." + name;
}

bool TBlockSerial::CreateLockFile(int32_t pid) {
    // WriteLockFile is reachable directly, after Open refused such a name.
    if (!Lockable(device_)) return false;
    std::string path = LockFilePath();
    // Created exclusively: of several processes opening one device at the same
    // moment, exactly one makes the file.
    sys::UniqueFd fd(sys::calls().open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() == -1) return false;
    char text[32];
    int length = std::snprintf(text, sizeof text, "%10d\n", pid);
    if (!WriteAll(fd.get(), std::string(text, static_cast<size_t>(length)))) {
        // A half-written lock (a full disk) would keep the device locked for good.
        fd.reset();
        sys::calls().unlink(path.c_str());
        return false;
    }
    sys::calls().fchmod(fd.get(), 0666);
    return true;
}

void TBlockSerial::WriteLockFile(int32_t pid) { CreateLockFile(pid); }

bool TBlockSerial::AcquireDeviceLock() {
    if (!Lockable(device_)) return false;
    // The umask cuts the mode mkdir gives; the system's mode is set afterwards.
    if (!IsDirectory(LockDirectory) && sys::calls().mkdir(LockDirectory, LockDirectoryMode) == 0)
        sys::calls().chmod(LockDirectory, LockDirectoryMode);
    std::string path = LockFilePath();
    if (IsFile(path) && !(removeStaleLock_ && RemoveLockOfEndedProcess(path))) return false;
    return CreateLockFile(sys::calls().getpid());
}

void TBlockSerial::ReleaseDeviceLock() {
    if (Lockable(device_)) sys::calls().unlink(LockFilePath().c_str());
}

int32_t TBlockSerial::ReadLockOwner() {
    std::string path = LockFilePath();
    sys::UniqueFd fd(sys::calls().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0));
    if (fd.get() == -1) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    std::string line;
    char buffer[64];
    while (line.find('\n') == std::string::npos) {
        const ssize_t n = sys::RetryOnSignal([&] { return sys::calls().read(fd.get(), buffer, sizeof buffer); });
        if (n == -1) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
        if (n == 0) break;
        line.append(buffer, static_cast<size_t>(n));
    }
    return ParseInteger(line.substr(0, line.find('\n')), -1);
}

void TBlockSerial::Open(const std::string& name) {
    if (isOpen_) {
        RaiseError(ErrorAlreadyOpen);
        return;
    }
    lineBuffer_.clear();
    ForgetLineState();
    device_ = name;
    ParsePortNumber(name);
    if (portNumber_ >= 0) device_ = "/dev/ttyS" + std::to_string(portNumber_);

    bool linesReady = false;
    {
        // The lock and the descriptor stay with their owners until the port
        // counts as open; every way out before that gives both back.
        OwnedLock lock;
        if (linuxLock_) {
            if (!AcquireDeviceLock()) {
                RaiseError(Lockable(device_) && IsFile(LockFilePath()) ? ErrorPortOwned : ErrorLockFailed);
                return;
            }
            lock.adopt(LockFilePath());
        }

        // O_NONBLOCK keeps a device whose carrier is down from hanging the
        // open; it is cleared at once since the port is used blocking.
        // O_NOCTTY keeps a hang-up from signalling the program; O_CLOEXEC
        // keeps the device from children.
        sys::UniqueFd fd(sys::calls().open(device_.c_str(), O_RDWR | O_DSYNC | O_NOCTTY | O_CLOEXEC | O_NONBLOCK, 0));
        int32_t failure = fd.get() == -1 ? errno : ErrorNone;
        // Some programs lock the device itself instead of writing a lock file.
        // Taken before anything touches the device: when another program
        // holds it, its queued data and its lines stay as they are. The
        // kernel drops this lock with the descriptor.
        if (failure == ErrorNone && linuxLock_ && sys::calls().flock(fd.get(), LOCK_EX | LOCK_NB) == -1)
            failure = errno == EWOULDBLOCK ? ErrorPortOwned : errno;
        if (failure == ErrorNone && sys::calls().clearNonBlocking(fd.get()) == -1) failure = errno;
        if (failure != ErrorNone) {
            RaiseError(failure);
            return;
        }

        SetError(ErrorNone);
        handle_ = fd.get();  // the line test reads through Handle
        try {
            linesReady = ControlLinesReady();
        } catch (...) {
            handle_ = -1;
            portNumber_ = -1;
            throw;
        }
        if (linesReady) {
            handle_ = fd.release();
            ownLock_ = lock.release();
            isOpen_ = true;
        } else {
            handle_ = -1;
            portNumber_ = -1;
        }
    }

    if (linesReady) {
        SwitchOwnLine(&TBlockSerial::SetRtsState, true);
        SwitchOwnLine(&TBlockSerial::SetDtrState, true);
        Discard();
    } else {
        SetError(ErrorNoAnswer);
    }
    RaiseIfError();
    NotifyStatus(HR_Connect, device_);
}

void TBlockSerial::SwitchOwnLine(void (TBlockSerial::*setLine)(bool), bool value) {
    // A device without modem lines (a pty, a socat link, some adapters)
    // answers ENOTTY; for Open and Close that is no failure.
    try {
        (this->*setLine)(value);
    } catch (const ETervaneError& error) {
        if (error.ErrorNumber != ENOTTY) throw;
    }
    if (lastError_ == ENOTTY) SetError(ErrorNone);
}

void TBlockSerial::GiveBack() {
    // Declared in this order, the descriptor closes before the lock file goes.
    OwnedLock lock(std::exchange(ownLock_, {}));
    sys::UniqueFd fd(std::exchange(handle_, -1));
    isOpen_ = false;
}

void TBlockSerial::Close() {
    // Every step runs and the device is given back whatever the steps meet: a
    // device that has gone away must not stay blocked for every process. The
    // first failure raised is raised again at the end.
    std::exception_ptr firstRaised;
    int32_t firstFailure = ErrorNone;
    auto step = [&](auto run) {
        try {
            run();
        } catch (...) {
            if (firstRaised) return;
            firstRaised = std::current_exception();
            firstFailure = lastError_;
        }
    };
    if (handle_ != -1) {
        step([this] { Discard(); });
        step([this] { SwitchOwnLine(&TBlockSerial::SetRtsState, false); });
        step([this] { SwitchOwnLine(&TBlockSerial::SetDtrState, false); });
    }
    GiveBack();
    portNumber_ = -1;
    SetError(firstFailure);
    NotifyStatus(HR_SerialClose, device_);
    if (firstRaised) std::rethrow_exception(firstRaised);
}

}  // namespace tervane
