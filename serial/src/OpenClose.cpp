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
#include "NetworkPort.h"
#include "Sys.h"
#include "Transport.h"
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
    // A port on another machine is guarded by its server.
    if (IsNetworkName(device)) return false;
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

// 0 once every byte is written, else the errno of the write that failed
// (EIO for one that wrote nothing).
int WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            sys::RetryOnSignal([&] { return sys::calls().write(fd, bytes.data() + done, bytes.size() - done); });
        if (n <= 0) return n == 0 ? EIO : errno;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// A lock file is one short line: what is longer is none.
constexpr size_t LockTextLimit = 64;

// Opens a lock file to read it. A link planted at the lock path is not
// followed, and a pipe there does not block.
int OpenLockFile(const std::string& path) {
    return sys::calls().open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
}

// Reads a lock file from where fd stands to its end, but never more than one
// byte beyond LockTextLimit: a device or a huge file put at the lock path is
// not read on and on. -1, with errno, when a read fails.
int ReadLockText(int fd, std::string& text) {
    text.clear();
    char buffer[LockTextLimit + 1];
    while (text.size() <= LockTextLimit) {
        const ssize_t n =
            sys::RetryOnSignal([&] { return sys::calls().read(fd, buffer, LockTextLimit + 1 - text.size()); });
        if (n == -1) return -1;
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return 0;
}

// The process number a lock file holds: blanks, decimal digits and a newline,
// or the digits alone as some programs write them; 0 for anything else.
int32_t LockFileOwner(int fd) {
    std::string content;
    if (ReadLockText(fd, content) == -1 || content.size() > LockTextLimit) return 0;
    size_t digits = content.find_first_not_of(' ');
    size_t end = content.find_first_not_of("0123456789", digits);
    if (digits == std::string::npos || end == digits) return 0;
    if (end != std::string::npos && content.compare(end, std::string::npos, "\n") != 0) return 0;
    return ParseInteger(content.substr(digits, end - digits), 0);
}

// Whether path names, itself and not through a link, the file of that device and inode.
bool PathNames(const std::string& path, uint64_t device, uint64_t inode) {
    struct stat status {};
    return sys::calls().lstat(path.c_str(), &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

// Removes a lock file whose process has ended. An owner of this library holds
// flock on its lock file as long as it holds the device, so the file is
// removed only when its flock can be taken as well. Held, it can be removed
// or replaced by no other process of this library; a program that locks by
// file alone has only its process number to protect it.
bool RemoveLockOfEndedProcess(const std::string& path) {
    sys::UniqueFd fd(OpenLockFile(path));
    if (fd.get() == -1) return false;
    // Read before the flock is tried: a lock file still empty is being made,
    // and its maker is about to take that flock.
    const int32_t owner = LockFileOwner(fd.get());
    if (owner <= 0 || sys::calls().flock(fd.get(), LOCK_EX | LOCK_NB) == -1) return false;
    if (sys::calls().kill(owner, 0) == 0 || errno != ESRCH) return false;
    // Read once more just before the removal: another program may have taken
    // the device over since, writing into the same file.
    struct stat status {};
    return sys::calls().seek(fd.get(), 0, SEEK_SET) == 0 && LockFileOwner(fd.get()) == owner &&
           sys::calls().fstat(fd.get(), &status) == 0 && PathNames(path, status.st_dev, status.st_ino) &&
           sys::calls().unlink(path.c_str()) == 0;
}

// What stands at the lock path when no lock could be made there: a file,
// also one a link leads to or one gone again since, is another process's
// lock; a folder, or a link that leads nowhere, is no lock at all.
int32_t RefusalAt(const std::string& path) {
    struct stat status {};
    if (sys::calls().stat(path.c_str(), &status) == 0)
        return S_ISDIR(status.st_mode) ? ErrorLockFailed : ErrorPortOwned;
    // Gone since, the lock may have been made anew meanwhile: only a link counts.
    return sys::calls().lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode) ? ErrorLockFailed : ErrorPortOwned;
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
    if (IsNetworkName(device_)) return {};
    // Each "/" becomes "_": a name in a folder under /dev locks as other
    // programs lock it, in the lock directory itself.
    std::string name = LockedPart(device_);
    std::replace(name.begin(), name.end(), '/', '_');
    return std::string(LockDirectory) + "/LCK.." + name;
}

TBlockSerial::HeldLock::~HeldLock() { reset(); }

TBlockSerial::HeldLock::HeldLock(HeldLock&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      device_(other.device_),
      inode_(other.inode_),
      fd_(std::exchange(other.fd_, -1)) {}

TBlockSerial::HeldLock& TBlockSerial::HeldLock::operator=(HeldLock&& other) noexcept {
    if (this != &other) {
        reset();
        path_ = std::exchange(other.path_, {});
        device_ = other.device_;
        inode_ = other.inode_;
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

int TBlockSerial::HeldLock::make(const std::string& path, int32_t pid) {
    reset();
    // Created exclusively: of several processes opening one device at the same
    // moment, exactly one makes the file.
    sys::UniqueFd fd(sys::calls().open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() == -1) return errno;
    struct stat status {};
    if (sys::calls().fstat(fd.get(), &status) == -1) {
        const int error = errno;
        // Just made and still empty: no process of this library takes an
        // empty lock file for a stale one, so the path still names it.
        fd.reset();
        sys::calls().unlink(path.c_str());
        return error;
    }
    path_ = path;
    device_ = status.st_dev;
    inode_ = status.st_ino;
    fd_ = fd.release();
    // Taken before the number is written: whoever finds a number in the file
    // finds it held.
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%10d\n", pid);
    int failure = sys::calls().flock(fd_, LOCK_EX | LOCK_NB) == -1 ? errno : 0;
    if (failure == 0) failure = WriteAll(fd_, std::string(text, static_cast<size_t>(length)));
    if (failure != 0) {
        // Not held, or half-written (a full disk): it would keep the device locked for good.
        reset();
        return failure;
    }
    sys::calls().fchmod(fd_, 0666);
    return 0;
}

void TBlockSerial::HeldLock::reset() {
    // Removed while still held: no other process of this library removes or
    // replaces a held lock file between the look and the removal.
    if (fd_ != -1 && PathNames(path_, device_, inode_)) sys::calls().unlink(path_.c_str());
    letGo();
}

void TBlockSerial::HeldLock::letGo() {
    sys::UniqueFd closed(std::exchange(fd_, -1));
    path_.clear();
}

void TBlockSerial::WriteLockFile(int32_t pid) {
    // Reachable directly, after Open refused such a name.
    if (!Lockable(device_)) return;
    HeldLock made;
    if (made.make(LockFilePath(), pid) == 0) made.letGo();
}

bool TBlockSerial::AcquireDeviceLock() {
    lockRefusal_ = ErrorLockFailed;
    if (!Lockable(device_)) return false;
    // The umask cuts the mode mkdir gives; the system's mode is set afterwards.
    if (!IsDirectory(LockDirectory) && sys::calls().mkdir(LockDirectory, LockDirectoryMode) == 0)
        sys::calls().chmod(LockDirectory, LockDirectoryMode);
    const std::string path = LockFilePath();
    const int32_t pid = sys::calls().getpid();
    HeldLock lock;
    int made = lock.make(path, pid);
    if (made == EEXIST && removeStaleLock_ && RemoveLockOfEndedProcess(path)) made = lock.make(path, pid);
    if (made != 0) {
        if (made == EEXIST) lockRefusal_ = RefusalAt(path);
        return false;
    }
    lock_ = std::move(lock);
    takenBy_ = pid;
    return true;
}

void TBlockSerial::ReleaseDeviceLock() {
    if (TakenByThisProcess()) lock_.reset();
    else lock_.letGo();
}

int32_t TBlockSerial::ReadLockOwner() {
    const std::string path = LockFilePath();
    sys::UniqueFd fd(OpenLockFile(path));
    if (fd.get() == -1) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    std::string text;
    if (ReadLockText(fd.get(), text) == -1)
        throw std::system_error(errno, std::generic_category(), "cannot read " + path);
    const size_t end = text.find('\n');
    // A first line longer than any lock file's was not read whole.
    if (end == std::string::npos && text.size() > LockTextLimit) return -1;
    return ParseInteger(text.substr(0, end), -1);
}

void TBlockSerial::Open(const std::string& name) {
    if (isOpen_) {
        RaiseError(ErrorAlreadyOpen);
        return;
    }
    lineBuffer_.clear();
    ForgetLineState();
    // A device newly opened says nothing of how the last one kept pace.
    aheadRun_ = 0;
    aheadLeft_ = 0;
    device_ = name;
    ParsePortNumber(name);
    if (portNumber_ >= 0) device_ = "/dev/ttyS" + std::to_string(portNumber_);

    if (IsNetworkName(device_) ? TakeConnection() : TakeLockAndDevice() && SetUpDevice()) FinishOpen();
}

bool TBlockSerial::TakeLockAndDevice() {
    // The lock and the descriptor stay with their owners until the port
    // counts as open; every way out before that gives both back.
    HeldLock lock;
    if (linuxLock_) {
        if (!AcquireDeviceLock()) {
            RaiseError(lockRefusal_);
            return false;
        }
        lock = std::move(lock_);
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
        return false;
    }

    Hold(fd.release(), lock);
    return true;
}

void TBlockSerial::Hold(int descriptor, HeldLock& lock) {
    sys::UniqueFd fd(descriptor);
    SetError(ErrorNone);
    handle_ = fd.get();  // the line test reads through Handle
    auto giveBack = [this] {
        handle_ = -1;
        portNumber_ = -1;
        transport_.reset();
    };
    bool linesReady = false;
    try {
        linesReady = ControlLinesReady();
    } catch (...) {
        giveBack();
        throw;
    }
    if (linesReady) {
        handle_ = fd.release();
        lock_ = std::move(lock);
        takenBy_ = sys::calls().getpid();
        isOpen_ = true;
    } else {
        giveBack();
    }
}

bool TBlockSerial::SetUpDevice() {
    if (!isOpen_) return true;
    int32_t failure = ErrorNone;
    // A program that claims the device by exclusive mode alone (screen does)
    // owns it as one with a lock does; a privileged open passes the mode by.
    // A device that cannot tell counts as free.
    int held = 0;
    if (linuxLock_ && sys::calls().getExclusive(handle_, &held) == 0 && held != 0) failure = ErrorPortOwned;
    // Before the lines are raised, so that a transceiver driven by RTS is not
    // keyed by the opening itself.
    if (failure == ErrorNone && rs485Given_) failure = ApplyRs485();
    if (failure == ErrorNone && exclusive_ && sys::calls().setExclusive(handle_, true) == -1) failure = errno;
    if (failure == ErrorNone) return true;
    GiveBack(true);
    portNumber_ = -1;
    RaiseError(failure);
    return false;
}

void TBlockSerial::FinishOpen() {
    if (isOpen_) {
        SwitchOwnLine(&TBlockSerial::SetRtsState, true);
        SwitchOwnLine(&TBlockSerial::SetDtrState, true);
        // All a new connection carries came after it was made: nothing of it is stale.
        if (!transport_) Discard();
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

bool TBlockSerial::TakenByThisProcess() { return takenBy_ == 0 || takenBy_ == sys::calls().getpid(); }

void TBlockSerial::GiveBack(bool takenHere) {
    // A forked child shares the device and the lock file with its parent, who
    // still holds them: it closes its own descriptors and leaves the rest.
    if (!takenHere) lock_.letGo();
    // Declared in this order, the descriptor closes before the lock file goes.
    HeldLock lock(std::move(lock_));
    if (takenHere) Link().release(handle_);
    std::unique_ptr<TTransport> transport(std::move(transport_));
    sys::UniqueFd fd(std::exchange(handle_, -1));
    isOpen_ = false;
    takenBy_ = 0;
    lowLatency_ = 0;
    latencyTimerPath_.clear();
    latencyTimerOld_.clear();
    lowLatencyFlagSet_ = false;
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
    const bool takenHere = TakenByThisProcess();
    if (handle_ != -1 && takenHere) {
        step([this] { Discard(); });
        step([this] { SwitchOwnLine(&TBlockSerial::SetRtsState, false); });
        step([this] { SwitchOwnLine(&TBlockSerial::SetDtrState, false); });
        step([this] { RestoreLatency(); });
        // Last: until the lines are down no other program gets in. A port on
        // another machine never took the mode.
        if (exclusive_ && !transport_)
            step([this] {
                CheckResult(sys::calls().setExclusive(handle_, false));
                RaiseIfError();
            });
    }
    GiveBack(takenHere);
    portNumber_ = -1;
    SetError(firstFailure);
    NotifyStatus(HR_SerialClose, device_);
    if (firstRaised) std::rethrow_exception(firstRaised);
}

}  // namespace tervane
