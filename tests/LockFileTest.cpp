// Device lock files. The process runs in a private mount namespace with a
// fresh tmpfs where /var/lock leads, so the machine's own locks are neither
// seen nor touched; without root the tests skip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "ChildProcess.h"
#include "FakeLines.h"
#include "Files.h"
#include "LockSandbox.h"
#include "Pty.h"
#include "StatusJournal.h"
#include "Sys.h"
#include "TempDir.h"
#include "tervane/BlockSerial.h"

namespace tervane {
namespace {

// Undoes a mount made by one test, so that the next one starts clean.
struct Unmount {
    std::string path;
    ~Unmount() {
        if (!path.empty()) umount2(path.c_str(), MNT_DETACH);
    }
};

using test::ChildProcess;
using test::ChildStreams;
using test::Exists;
using test::LockSandboxProblem;
using test::LockText;
using test::ReadFile;
using test::Status;
using test::TempDir;
using test::WriteFile;

// The device is a pty reached through a symlink "<temp>/dev/ttyTervane", so
// its lock is "/var/lock/LCK..ttyTervane" and nothing is put under /dev.
class LockTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!LockSandboxProblem().empty()) GTEST_SKIP() << "lock-file tests skipped: " << LockSandboxProblem();
        temp = std::make_unique<TempDir>();
        ASSERT_EQ(mkdir((temp->path() + "/dev").c_str(), 0755), 0);
        device = temp->path() + "/dev/ttyTervane";
        ASSERT_EQ(symlink(pty.slavePath().c_str(), device.c_str()), 0);
        sys::calls().open = [this](const char* path, int flags, mode_t mode) {
            opened.emplace_back(path);
            return real.open(path, flags, mode);
        };
        sys::calls().close = [this](int fd) {
            closed.push_back(fd);
            return real.close(fd);
        };
        statuses.attach(port);
    }
    void TearDown() override {
        if (!LockSandboxProblem().empty()) return;  // outside the sandbox: touch no lock
        port.SetRaiseExcept(false);
        port.Close();
        unlink(lockPath.c_str());
    }
    bool deviceOpened() const {
        for (const std::string& path : opened)
            if (path == device) return true;
        return false;
    }
    std::string lockContent() const { return ReadFile(lockPath); }

    // Before the guard: the pty closes once the real calls are back.
    test::Pty pty;
    sys::ScopedCalls guard;
    const sys::Calls real = sys::calls();
    std::vector<std::string> opened;
    std::vector<int> closed;
    test::StatusJournal statuses;
    std::unique_ptr<TempDir> temp;
    std::string device;
    const std::string lockPath = "/var/lock/LCK..ttyTervane";
    TBlockSerial port;
};

TEST_F(LockTest, OpenHoldsALockWithThePidAndCloseRemovesIt) {
    sys::calls().getpid = [] { return 1234; };
    mode_t savedMask = umask(022);  // the lock must be writable by all all the same
    port.Open(device);
    umask(savedMask);
    ASSERT_TRUE(port.IsOpen()) << port.LastErrorText();
    EXPECT_EQ(port.LastError(), 0);
    EXPECT_EQ(port.LockFilePath(), lockPath);
    EXPECT_EQ(lockContent(), "      1234\n");
    struct stat status {};
    ASSERT_EQ(lstat(lockPath.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0666u);
    EXPECT_EQ(port.ReadLockOwner(), 1234);
    EXPECT_EQ(statuses.calls, (std::vector<Status>{{HR_Connect, device}}));

    port.Close();
    EXPECT_FALSE(Exists(lockPath));
    EXPECT_EQ(port.LastError(), 0);
    EXPECT_EQ(statuses.calls.back(), (Status{HR_SerialClose, device}));
}

TEST_F(LockTest, AnyExistingLockFileMeansOwned) {
    pid_t ended = fork();
    if (ended == 0) _exit(0);
    ASSERT_GT(ended, 0);
    waitpid(ended, nullptr, 0);
    const std::string contents[] = {LockText(getpid()), LockText(ended), LockText(1), "", "not a number"};
    for (const std::string& content : contents) {
        SCOPED_TRACE('"' + content + '"');
        WriteFile(lockPath, content);
        port.SetLineBuffer("stale");
        port.Open(device);
        EXPECT_FALSE(port.IsOpen());
        EXPECT_EQ(port.LastError(), ErrorPortOwned);
        EXPECT_EQ(port.LastErrorText(), "Port owned by other process");
        EXPECT_EQ(port.Device(), device);
        EXPECT_EQ(port.LineBuffer(), "");
        EXPECT_FALSE(deviceOpened());
        EXPECT_TRUE(statuses.calls.empty());
        port.Close();  // not this object's lock: it stays
        EXPECT_EQ(lockContent(), content);
        statuses.calls.clear();
    }
    port.SetRaiseExcept(true);
    try {
        port.Open(device);
        FAIL() << "no exception";
    } catch (const ETervaneError& error) {
        EXPECT_EQ(error.ErrorNumber, ErrorPortOwned);
    }
}

TEST_F(LockTest, WithoutLinuxLockNoLockIsTestedWrittenOrRemoved) {
    port.SetLinuxLock(false);
    port.Open(device);
    ASSERT_TRUE(port.IsOpen());
    EXPECT_FALSE(Exists(lockPath));
    port.Close();

    WriteFile(lockPath, LockText(1));
    port.Open(device);
    EXPECT_TRUE(port.IsOpen());
    port.Close();
    EXPECT_EQ(lockContent(), LockText(1));
}

TEST_F(LockTest, DeviceThatDoesNotOpenLeavesNoLock) {
    std::string gone = temp->path() + "/dev/ttyGone";
    port.Open(gone);
    EXPECT_EQ(port.LastError(), ENOENT);
    EXPECT_FALSE(Exists("/var/lock/LCK..ttyGone"));
    EXPECT_TRUE(statuses.calls.empty());
}

TEST_F(LockTest, ControlLinesDownLeaveNoLock) {
    test::FakeLines lines;
    lines.install();
    port.SetTestDSR(true);
    port.Open(device);
    EXPECT_EQ(port.LastError(), ErrorNoAnswer);
    EXPECT_FALSE(port.IsOpen());
    EXPECT_FALSE(Exists(lockPath));
    EXPECT_EQ(statuses.calls, (std::vector<Status>{{HR_Connect, device}}));
}

TEST_F(LockTest, LockThatCannotBeMadeGivesLockFailed) {
    const std::string lockDir = std::filesystem::canonical("/var/lock").string();
    ASSERT_EQ(mkdir((temp->path() + "/dev/sub").c_str(), 0755), 0);
    // Its lock name "LCK..sub_ttyTT...T" is longer than a file name may be.
    const std::string nested = temp->path() + "/dev/sub/tty" + std::string(250, 'T');
    ASSERT_EQ(symlink(pty.slavePath().c_str(), nested.c_str()), 0);

    struct Case {
        const char* name;
        std::string device;
        std::function<void()> prepare, undo;
    };
    const Case cases[] = {
        {"read-only lock folder", device,
         [&] { ASSERT_EQ(mount(nullptr, lockDir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0); },
         [&] { ASSERT_EQ(mount(nullptr, lockDir.c_str(), nullptr, MS_REMOUNT, nullptr), 0); }},
        {"lock name too long", nested, [] {}, [] {}},
        {"a folder at the lock path", device, [&] { ASSERT_EQ(mkdir(lockPath.c_str(), 0755), 0); },
         [&] { rmdir(lockPath.c_str()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        opened.clear();
        c.prepare();
        port.Open(c.device);
        EXPECT_EQ(port.LastError(), ErrorLockFailed);
        EXPECT_EQ(port.LastErrorText(), "Unknown Error (9990)");
        EXPECT_FALSE(port.IsOpen());
        for (const std::string& path : opened) EXPECT_NE(path, c.device);
        EXPECT_TRUE(statuses.calls.empty());
        c.undo();
    }
    port.SetRaiseExcept(true);
    try {
        port.Open(nested);
        FAIL() << "no exception";
    } catch (const ETervaneError& error) {
        EXPECT_EQ(error.ErrorNumber, ErrorLockFailed);
    }
}

TEST_F(LockTest, MissingLockFolderIsCreatedForEveryone) {
    ASSERT_EQ(mount("tervane-var", "/var", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0);
    Unmount undo{"/var"};
    ASSERT_FALSE(Exists("/var/lock"));
    mode_t savedMask = umask(022);
    port.Open(device);
    umask(savedMask);
    ASSERT_TRUE(port.IsOpen()) << port.LastErrorText();
    struct stat status {};
    ASSERT_EQ(lstat("/var/lock", &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 01777u);  // other users can take locks too
    EXPECT_EQ(lockContent(), LockText(getpid()));
    port.Close();
    EXPECT_FALSE(Exists(lockPath));
}

// Names in a folder, to show that a failed lock left nothing behind.
std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Fills the file system under folder with files (`empty`) or data until it refuses more.
void Fill(const std::string& folder, bool empty) {
    const std::string block(4096, 'f');
    for (int i = 0;; ++i) {
        int fd = open((folder + "/fill" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd == -1) {
            ASSERT_EQ(errno, ENOSPC);
            return;
        }
        ssize_t n = 0;
        while (!empty && (n = write(fd, block.data(), block.size())) > 0) {
        }
        close(fd);
        if (!empty) {
            ASSERT_EQ(n, -1);
            ASSERT_EQ(errno, ENOSPC);
            return;
        }
    }
}

TEST_F(LockTest, LockFolderMissingOrFullGivesLockFailedAndLeavesNothing) {
    const std::string lockDir = std::filesystem::canonical("/var/lock").string();
    struct Case {
        const char* name;
        std::string folder;  // mounted afresh with the options, then prepared
        const char* options;
        std::function<void()> prepare;
        bool made;  // the file is made but its content is not: the half-made lock must go again
    };
    const Case cases[] = {
        // /var without a lock folder, and none can be made there.
        {"missing and cannot be made", "/var", "mode=0755",
         [] { ASSERT_EQ(mount(nullptr, "/var", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0); }, false},
        {"no space left", lockDir, "mode=1777,size=64k", [&] { Fill(lockDir, false); }, true},
        {"no file can be made", lockDir, "mode=1777,nr_inodes=16", [&] { Fill(lockDir, true); }, false},
    };
    std::vector<std::string> removed;
    sys::calls().unlink = [&](const char* path) {
        removed.emplace_back(path);
        return real.unlink(path);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(mount("tervane-fault", c.folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, c.options), 0);
        Unmount undo{c.folder};
        c.prepare();
        const std::vector<std::string> before = Entries(c.folder);
        opened.clear();
        removed.clear();
        port.Open(device);
        EXPECT_EQ(port.LastError(), ErrorLockFailed) << port.LastErrorText();
        EXPECT_FALSE(port.IsOpen());
        for (const std::string& path : opened) EXPECT_NE(path, device) << "the device was opened";
        EXPECT_FALSE(Exists(lockPath));
        EXPECT_EQ(Entries(c.folder), before);
        EXPECT_TRUE(statuses.calls.empty());
        EXPECT_EQ(removed, c.made ? std::vector<std::string>{lockPath} : std::vector<std::string>{});
    }
}

TEST_F(LockTest, TheLockIsWrittenWholeThroughShortAndInterruptedWrites) {
    int calls = 0;
    sys::calls().write = [&](int fd, const void* bytes, size_t count) -> ssize_t {
        if (++calls % 2 == 1) {
            errno = EINTR;
            return -1;
        }
        return real.write(fd, bytes, std::min<size_t>(count, 1));
    };
    port.Open(device);
    ASSERT_TRUE(port.IsOpen()) << port.LastErrorText();
    EXPECT_EQ(lockContent(), LockText(getpid()));
    EXPECT_EQ(calls, 22);  // eleven bytes, one at a time, each after a signal
}

TEST_F(LockTest, LockPathNeverLeavesTheLockFolder) {
    // "/var/lock/LCK..../../../../tmp/..." would land in the temp folder once
    // a folder "LCK...." exists, which anyone may make in a shared lock folder.
    ASSERT_EQ(mkdir("/var/lock/LCK....", 0755), 0);
    const std::string escaped = temp->path() + "/escaped";
    const std::string hostile = "/dev/../../../.." + escaped;
    port.SetLinuxLock(false);
    port.Open(hostile);  // sets Device; the device itself does not exist
    const std::string lock = port.LockFilePath();
    EXPECT_EQ(lock.rfind('/'), std::string("/var/lock").size()) << lock << ": not one name in the lock folder";

    port.SetLinuxLock(true);
    opened.clear();
    port.Open(hostile);
    EXPECT_EQ(port.LastError(), ErrorLockFailed);
    EXPECT_TRUE(opened.empty());  // neither a lock nor the device
    EXPECT_FALSE(Exists(escaped));
    EXPECT_TRUE(statuses.calls.empty());

    port.WriteLockFile(77);
    EXPECT_FALSE(Exists(escaped));

    WriteFile(escaped, "someone else's");
    port.ReleaseDeviceLock();
    port.Close();
    EXPECT_EQ(ReadFile(escaped), "someone else's");
    EXPECT_EQ(Entries("/var/lock"), std::vector<std::string>{"/var/lock/LCK...."});
    rmdir("/var/lock/LCK....");
}

TEST_F(LockTest, LockPathWithANulByteReachesNoSystemCall) {
    // The system reads a path only up to a NUL byte: "x/..\0" would pass the
    // test for ".." as one odd name and reach the system as the lock folder.
    const std::string hostile("/dev/x/..\0", 10);
    std::vector<std::string> paths;
    sys::calls().stat = [&](const char* path, struct stat* status) {
        paths.emplace_back(path);
        return real.stat(path, status);
    };
    sys::calls().unlink = [&](const char* path) {
        paths.emplace_back(path);
        return real.unlink(path);
    };
    port.Open(hostile);
    EXPECT_EQ(port.LastError(), ErrorLockFailed);
    port.WriteLockFile(77);
    port.ReleaseDeviceLock();
    sys::calls().stat = real.stat;
    sys::calls().unlink = real.unlink;
    paths.insert(paths.end(), opened.begin(), opened.end());
    for (const std::string& path : paths) EXPECT_NE(path.rfind("/var/lock/LCK..", 0), 0u) << path;
}

TEST_F(LockTest, ALinkPlantedAtTheLockPathIsNeverFollowed) {
    // Anyone may make entries in a shared lock folder: a link named like the
    // lock must not lead the lock, or its removal, to a file elsewhere.
    const std::string elsewhere = temp->path() + "/elsewhere";
    ASSERT_EQ(symlink(elsewhere.c_str(), lockPath.c_str()), 0);
    port.Open(device);  // the link leads nowhere yet
    EXPECT_EQ(port.LastError(), ErrorLockFailed);
    EXPECT_FALSE(Exists(elsewhere));

    WriteFile(elsewhere, "precious");
    port.Open(device);  // now it leads to a file, which counts as a lock
    EXPECT_EQ(port.LastError(), ErrorPortOwned);
    port.WriteLockFile(77);
    port.Close();
    EXPECT_EQ(ReadFile(elsewhere), "precious");
    EXPECT_FALSE(deviceOpened());
    unlink(lockPath.c_str());
}

TEST_F(LockTest, WriteLockFileCreatesOrDoesNothing) {
    port.SetLinuxLock(false);
    port.Open(device);  // only to set Device
    ASSERT_TRUE(port.IsOpen());
    port.WriteLockFile(42);
    EXPECT_EQ(lockContent(), "        42\n");
    port.WriteLockFile(43);  // another process's lock is never appended to
    EXPECT_EQ(lockContent(), "        42\n");
    WriteFile(lockPath, "x");
    port.WriteLockFile(44);
    EXPECT_EQ(lockContent(), "x");
}

TEST_F(LockTest, ReadLockOwner) {
    port.SetLinuxLock(false);
    port.Open(device);
    ASSERT_TRUE(port.IsOpen());
    const std::vector<std::pair<std::string, int32_t>> cases = {
        {"      1234\n", 1234},
        {"77", 77},
        {"  -5\n", -5},
        {"12\n34\n", 12},
        {"abc\n", -1},
        {"", -1},
        {"12 \n", -1},
        {"99999999999\n", -1},
        {"12\n" + std::string(1000, 'x'), 12},
    };
    for (const auto& [content, owner] : cases) {
        WriteFile(lockPath, content);
        EXPECT_EQ(port.ReadLockOwner(), owner) << '"' << content << '"';
    }
    unlink(lockPath.c_str());
    port.SetError(ErrorTimeout);
    EXPECT_ANY_THROW(port.ReadLockOwner());
    EXPECT_EQ(port.LastError(), ErrorTimeout);
}

// What another process meets when it locks the device as programs without
// lock files do (flock): 0 when it gets the lock, else the errno.
int FlockFromAnotherProcess(const std::string& path) {
    pid_t child = fork();
    if (child == 0) {
        int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        _exit(fd == -1 ? 255 : flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno);
    }
    int status = 0;
    if (child == -1 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Runs body in a forked child and gives its exit status, or 128 and the
// signal that ended it. An alarm ends a child that would never return.
int InChild(const std::function<int()>& body) {
    pid_t child = fork();
    if (child == 0) {
        alarm(30);
        _exit(body());
    }
    int status = 0;
    if (child == -1 || waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(LockTest, ReadLockOwnerReadsNoMoreThanALockFileWhateverStandsThere) {
    // Anyone may make entries in a shared lock folder.
    port.SetLinuxLock(false);
    port.Open(device);  // only to set Device
    ASSERT_TRUE(port.IsOpen());
    enum Outcome { NoOwner, Raised, AnOwner, ReadOnAndOn };
    struct Case {
        const char* name;
        std::function<void()> plant;
        Outcome outcome;
    };
    const Case cases[] = {
        {"a pipe without a writer", [&] { ASSERT_EQ(mkfifo(lockPath.c_str(), 0666), 0); }, NoOwner},
        {"a link to an endless device", [&] { ASSERT_EQ(symlink("/dev/zero", lockPath.c_str()), 0); }, Raised},
        {"4 MiB without a line end", [&] { WriteFile(lockPath, std::string(4 << 20, '7')); }, NoOwner},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        const int outcome = InChild([&] {
            size_t bytes = 0;
            sys::calls().read = [&](int fd, void* buffer, size_t count) {
                const ssize_t n = real.read(fd, buffer, count);
                bytes += n > 0 ? static_cast<size_t>(n) : 0;
                if (bytes > 4096) _exit(ReadOnAndOn);
                return n;
            };
            try {
                return port.ReadLockOwner() == -1 ? NoOwner : AnOwner;
            } catch (const std::system_error&) {
                return Raised;
            }
        });
        EXPECT_EQ(outcome, c.outcome) << "128 + SIGALRM: it never returned";
        unlink(lockPath.c_str());
    }
}

TEST_F(LockTest, CloseOfAGoneDeviceRemovesTheLockBeforeItRaises) {
    // A pulled adapter, played by the seam and by a pty whose master went.
    test::FakeLines lines;
    const std::function<void()> goAway[] = {
        [&] {
            lines.install();
            lines.readError = EIO;
            sys::calls().flush = [](int, int) {
                errno = EIO;
                return -1;
            };
        },
        [&] { pty.hangUp(); },
    };
    for (const auto& deviceGoesAway : goAway) {
        bool lockGoneWhenReported = false;
        TBlockSerial other;
        other.Open(device);
        ASSERT_TRUE(other.IsOpen()) << other.LastErrorText();
        const int handle = other.Handle();
        other.SetOnStatus([&](TBlockSerial&, THookSerialReason reason, const std::string&) {
            if (reason == HR_SerialClose) lockGoneWhenReported = !Exists(lockPath);
        });
        other.SetRaiseExcept(true);
        deviceGoesAway();
        closed.clear();
        try {
            other.Close();
            FAIL() << "no exception";
        } catch (const ETervaneError& error) {
            EXPECT_EQ(error.ErrorNumber, EIO);
        }
        EXPECT_EQ(other.LastError(), EIO);
        EXPECT_FALSE(other.IsOpen());
        EXPECT_EQ(other.Handle(), -1);
        // The device's descriptor first, then the lock file's.
        ASSERT_EQ(closed.size(), 2u);
        EXPECT_EQ(closed[0], handle);
        EXPECT_FALSE(Exists(lockPath));
        EXPECT_TRUE(lockGoneWhenReported);
    }
}

TEST_F(LockTest, CloseRemovesTheLockThisObjectMadeAndNoOther) {
    // Opened without a lock while another process holds one, then switched on.
    WriteFile(lockPath, LockText(1));
    port.SetLinuxLock(false);
    port.Open(device);
    ASSERT_TRUE(port.IsOpen());
    port.SetLinuxLock(true);
    port.Close();
    EXPECT_EQ(lockContent(), LockText(1));
    unlink(lockPath.c_str());

    // Opened under its own lock, then switched off: the lock goes all the same.
    for (bool byDestruction : {false, true}) {
        SCOPED_TRACE(byDestruction ? "destructor" : "Close");
        auto other = std::make_unique<TBlockSerial>();
        other->Open(device);
        ASSERT_TRUE(other->IsOpen());
        EXPECT_EQ(lockContent(), LockText(getpid()));
        other->SetLinuxLock(false);
        if (byDestruction) other.reset();
        else other->Close();
        EXPECT_FALSE(Exists(lockPath));
    }
}

TEST_F(LockTest, ALockFilePutInPlaceOfTheOwnIsNeverRemoved) {
    // Another program's lock, a new file under the same name.
    auto replace = [&] {
        ASSERT_EQ(unlink(lockPath.c_str()), 0);
        WriteFile(lockPath, LockText(1));
    };
    struct Case {
        const char* name;
        std::function<void(std::unique_ptr<TBlockSerial>&)> run;
    };
    const Case cases[] = {
        {"Close",
         [&](auto& other) {
             other->Open(device);
             replace();
             other->Close();
         }},
        {"destruction",
         [&](auto& other) {
             other->Open(device);
             replace();
             other.reset();
         }},
        {"ReleaseDeviceLock",
         [&](auto& other) {
             other->Open(device);
             replace();
             other->ReleaseDeviceLock();
             other->Close();
         }},
        {"an Open that fails after taking the lock",
         [&](auto& other) {
             sys::calls().open = [&](const char* path, int flags, mode_t mode) {
                 if (device != path) return real.open(path, flags, mode);
                 replace();
                 errno = EACCES;
                 return -1;
             };
             other->Open(device);
             EXPECT_EQ(other->LastError(), EACCES);
             sys::calls().open = real.open;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto other = std::make_unique<TBlockSerial>();
        c.run(other);
        EXPECT_EQ(lockContent(), LockText(1));
        unlink(lockPath.c_str());
    }
    // Not replaced, the own lock goes with ReleaseDeviceLock, and Close then removes nothing.
    port.Open(device);
    port.ReleaseDeviceLock();
    EXPECT_FALSE(Exists(lockPath));
    WriteFile(lockPath, LockText(1));
    port.Close();
    EXPECT_EQ(lockContent(), LockText(1));
}

TEST_F(LockTest, ALockThatGoesWhileOpenLooksAtItStillMeansOwned) {
    // The owner closes just after Open first found its lock file, before Open
    // looks again at what refused it.
    WriteFile(lockPath, LockText(1));
    bool found = false;
    auto goneOnceFound = [&](const char* path, int result) {
        const int error = errno;
        if (!found && lockPath == path && (result != -1 || error == EEXIST)) {
            found = true;
            unlink(path);
        }
        errno = error;
        return result;
    };
    sys::calls().stat = [&](const char* path, struct stat* status) {
        return goneOnceFound(path, real.stat(path, status));
    };
    sys::calls().open = [&](const char* path, int flags, mode_t mode) {
        return goneOnceFound(path, real.open(path, flags, mode));
    };
    port.Open(device);
    EXPECT_EQ(port.LastError(), ErrorPortOwned);
    EXPECT_FALSE(port.IsOpen());
}

TEST_F(LockTest, AForkedChildLeavesTheLockToItsParent) {
    for (bool byDestruction : {false, true}) {
        SCOPED_TRACE(byDestruction ? "destructor" : "Close");
        auto parent = std::make_unique<TBlockSerial>();
        parent->Open(device);
        ASSERT_TRUE(parent->IsOpen()) << parent->LastErrorText();

        // Bits of the child's exit status: what its copy of the port did.
        enum Touched { Unlinked = 1, Unlocked = 2, KeptADescriptor = 4 };
        const int touched = InChild([&] {
            int done = 0;
            std::vector<int> closedHere;
            sys::calls() = real;
            sys::calls().unlink = [&](const char*) {
                done |= Unlinked;
                return 0;
            };
            sys::calls().flock = [&](int, int) {
                done |= Unlocked;
                return 0;
            };
            sys::calls().close = [&](int fd) {
                closedHere.push_back(fd);
                return real.close(fd);
            };
            const int handle = parent->Handle();
            if (byDestruction) parent.reset();
            else parent->Close();
            // The device's descriptor and the lock file's.
            if (closedHere.size() != 2 || std::count(closedHere.begin(), closedHere.end(), handle) != 1)
                done |= KeptADescriptor;
            return done;
        });
        EXPECT_EQ(touched, 0);

        // The parent holds the lock file and the device as before.
        EXPECT_EQ(lockContent(), LockText(getpid()));
        EXPECT_EQ(FlockFromAnotherProcess(lockPath), EWOULDBLOCK);
        EXPECT_EQ(FlockFromAnotherProcess(device), EWOULDBLOCK);
        parent->Close();
        EXPECT_FALSE(Exists(lockPath));
    }
}

TEST_F(LockTest, ProgramsAChildRunsGetNeitherTheDeviceNorTheLock) {
    port.Open(device);
    ASSERT_TRUE(port.IsOpen()) << port.LastErrorText();
    const std::string lockFile = std::filesystem::canonical(lockPath).string();
    std::vector<int> lockDescriptors;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error).string() == lockFile)
            lockDescriptors.push_back(std::stoi(entry.path().filename().string()));
    }
    ASSERT_EQ(lockDescriptors.size(), 1u);
    for (int fd : {port.Handle(), lockDescriptors[0]}) EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
}

TEST_F(LockTest, ADeviceLockedByAnotherProgramIsOwnedAndLeftUntouched) {
    int deviceFd = -1, lineCalls = 0, flushes = 0;
    sys::calls().open = [&](const char* path, int flags, mode_t mode) {
        opened.emplace_back(path);
        int fd = real.open(path, flags, mode);
        if (device == path) deviceFd = fd;
        return fd;
    };
    sys::calls().getModemLines = [&](int fd, int* lines) {
        ++lineCalls;
        return real.getModemLines(fd, lines);
    };
    sys::calls().flush = [&](int fd, int queues) {
        ++flushes;
        return real.flush(fd, queues);
    };
    // The other program locks the device under the same name, and under another.
    for (const std::string& holderName : {device, pty.slavePath()}) {
        SCOPED_TRACE(holderName);
        int holder = open(holderName.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_NE(holder, -1);
        ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
        pty.send("queued");
        pollfd arrived{holder, POLLIN, 0};
        ASSERT_EQ(poll(&arrived, 1, 5000), 1);
        for (bool raise : {false, true}) {
            closed.clear();
            deviceFd = -1;
            port.SetRaiseExcept(raise);
            try {
                port.Open(device);
                EXPECT_FALSE(raise) << "no exception";
            } catch (const ETervaneError& error) {
                EXPECT_EQ(error.ErrorNumber, ErrorPortOwned);
            }
            EXPECT_EQ(port.LastError(), ErrorPortOwned);
            EXPECT_FALSE(port.IsOpen());
            EXPECT_EQ(port.Handle(), -1);
            ASSERT_NE(deviceFd, -1) << "the device was not opened";
            EXPECT_NE(std::find(closed.begin(), closed.end(), deviceFd), closed.end()) << "the descriptor stays";
            EXPECT_FALSE(Exists(lockPath));
            EXPECT_TRUE(statuses.calls.empty());
        }
        port.SetRaiseExcept(false);
        // Neither lines nor queues were touched: the other program's input is all there.
        EXPECT_EQ(lineCalls, 0);
        EXPECT_EQ(flushes, 0);
        int pending = 0;
        ASSERT_EQ(ioctl(holder, FIONREAD, &pending), 0);
        EXPECT_EQ(pending, 6);
        tcflush(holder, TCIFLUSH);
        close(holder);
    }
    // The counters end with this body; the Close of TearDown must not reach them.
    sys::calls().getModemLines = real.getModemLines;
    sys::calls().flush = real.flush;
    port.Open(device);  // the other program has let go
    EXPECT_TRUE(port.IsOpen()) << port.LastErrorText();
}

TEST_F(LockTest, WhileOpenTheDeviceIsLockedForOtherPrograms) {
    port.Open(device);
    ASSERT_TRUE(port.IsOpen()) << port.LastErrorText();
    EXPECT_EQ(FlockFromAnotherProcess(device), EWOULDBLOCK);
    EXPECT_EQ(FlockFromAnotherProcess(pty.slavePath()), EWOULDBLOCK);
    // The lock file too: whoever finds it sees that its owner lives.
    EXPECT_EQ(FlockFromAnotherProcess(lockPath), EWOULDBLOCK);
    port.Close();
    EXPECT_EQ(FlockFromAnotherProcess(device), 0);

    port.SetLinuxLock(false);  // no lock of any kind
    port.Open(device);
    ASSERT_TRUE(port.IsOpen());
    EXPECT_EQ(FlockFromAnotherProcess(device), 0);
}

TEST_F(LockTest, ANameInAFolderUnderDevLocksWithTheFolderInItsName) {
    struct Case {
        std::string device, lock;
    };
    // The pty's own name, /dev/pts/N, is one.
    const std::string ptsNumber = pty.slavePath().substr(std::string("/dev/pts/").size());
    std::vector<Case> cases = {{pty.slavePath(), "/var/lock/LCK..pts_" + ptsNumber}};
    // A name two folders deep, as adapters are named by their serial number:
    // on a tmpfs over /dev/shm, which this mount namespace alone sees.
    Unmount undo;
    struct stat shm {};
    if (stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode)) {
        ASSERT_EQ(mount("tervane-dev", "/dev/shm", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755"), 0);
        undo.path = "/dev/shm";
        ASSERT_EQ(mkdir("/dev/shm/by-id", 0755), 0);
        const std::string byId = "/dev/shm/by-id/usb-Tervane_Test_0001-if00-port0";
        ASSERT_EQ(symlink(pty.slavePath().c_str(), byId.c_str()), 0);
        cases.push_back({byId, "/var/lock/LCK..shm_by-id_usb-Tervane_Test_0001-if00-port0"});
    } else {
        std::cout << "no /dev/shm to mount over: the case two folders deep is left out\n";
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        port.Open(c.device);
        ASSERT_TRUE(port.IsOpen()) << port.LastErrorText();
        EXPECT_EQ(port.LockFilePath(), c.lock);
        EXPECT_EQ(ReadFile(c.lock), LockText(getpid()));
        EXPECT_EQ(Entries("/var/lock"), std::vector<std::string>{c.lock});
        port.Close();
        EXPECT_FALSE(Exists(c.lock));
    }
}

TEST_F(LockTest, ALockOfAnEndedProcessIsTakenOverOnlyWithRemoveStaleLock) {
    EXPECT_FALSE(TBlockSerial().RemoveStaleLock());
    pid_t ended = fork();
    if (ended == 0) _exit(0);
    ASSERT_GT(ended, 0);
    waitpid(ended, nullptr, 0);  // reaped: the number names no process now
    pid_t live = fork();
    if (live == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(live, 0);
    struct Case {
        const char* name;
        std::string content;
        bool stale;
        bool held = false;  // flock on it, as an owner of this library holds it
    };
    const Case cases[] = {
        {"ended, as this library writes it", LockText(ended), true},
        // Its process number names no process here, yet an owner holds it:
        // a process of another PID namespace, say.
        {"ended, but held", LockText(ended), false, true},
        {"ended, the digits alone", std::to_string(ended), true},
        {"ended, digits and newline", std::to_string(ended) + "\n", true},
        {"a live process", LockText(live), false},
        {"this process", LockText(getpid()), false},
        {"not a number", "not a number\n", false},
        {"empty", "", false},
        {"ended, more after it", LockText(ended) + "x\n", false},
        {"ended, with a sign", "+" + std::to_string(ended) + "\n", false},
        {"-1, which would ask about every process", "        -1\n", false},
        {"0, which would ask about the own group", "         0\n", false},
    };
    std::vector<int32_t> asked;
    sys::calls().kill = [&](int32_t pid, int signal) {
        asked.push_back(pid);
        return real.kill(pid, signal);
    };
    for (bool remove : {false, true}) {
        port.SetRemoveStaleLock(remove);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (remove ? ", RemoveStaleLock" : ""));
            WriteFile(lockPath, c.content);
            sys::UniqueFd holder(c.held ? open(lockPath.c_str(), O_RDONLY | O_CLOEXEC) : -1);
            if (c.held) {
                ASSERT_EQ(flock(holder.get(), LOCK_EX | LOCK_NB), 0);
            }
            port.Open(device);
            if (remove && c.stale) {
                EXPECT_TRUE(port.IsOpen()) << port.LastErrorText();
                EXPECT_EQ(lockContent(), LockText(getpid()));
                port.Close();
                EXPECT_FALSE(Exists(lockPath));
            } else {
                EXPECT_EQ(port.LastError(), ErrorPortOwned);
                EXPECT_FALSE(port.IsOpen());
                EXPECT_EQ(lockContent(), c.content);
                unlink(lockPath.c_str());
            }
        }
        if (!remove) {
            EXPECT_TRUE(asked.empty()) << "nothing is asked about without RemoveStaleLock";
        }
    }
    EXPECT_EQ(asked, (std::vector<int32_t>{ended, ended, ended, live, getpid()}));
    kill(live, SIGKILL);
    waitpid(live, nullptr, 0);
}

TEST_F(LockTest, AStaleLockIsKeptWhenItChangesOrCannotBeRemoved) {
    pid_t ended = fork();
    if (ended == 0) _exit(0);
    ASSERT_GT(ended, 0);
    waitpid(ended, nullptr, 0);
    struct Case {
        const char* name;
        std::function<void()> interfere;
        std::string kept;
    };
    const Case cases[] = {
        // Between the look at its owner and the removal, another program took the device over.
        {"taken over meanwhile",
         [&] {
             sys::calls().kill = [&](int32_t pid, int signal) {
                 int result = real.kill(pid, signal);
                 int error = errno;
                 WriteFile(lockPath, LockText(getpid()));
                 errno = error;
                 return result;
             };
         },
         LockText(getpid())},
        {"removal refused",
         [&] {
             sys::calls().unlink = [&](const char* path) {
                 if (lockPath != path) return real.unlink(path);
                 errno = EACCES;
                 return -1;
             };
         },
         LockText(ended)},
    };
    port.SetRemoveStaleLock(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(lockPath, LockText(ended));
        c.interfere();
        port.Open(device);
        EXPECT_EQ(port.LastError(), ErrorPortOwned);
        EXPECT_FALSE(port.IsOpen());
        EXPECT_EQ(lockContent(), c.kept);
        sys::calls().kill = real.kill;
        sys::calls().unlink = real.unlink;
        unlink(lockPath.c_str());
    }
}

// A program that claims the device by exclusive mode alone owns it: Open refuses it also where the mode
// would let it pass (as root), and leaves no lock file; without LinuxLock the mode is not asked for.
TEST_F(LockTest, ADeviceInAnotherProgramsExclusiveModeIsOwned) {
    const int other = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_NE(other, -1);
    int on = 0;
    if (ioctl(other, TIOCGEXCL, &on) != 0) {
        close(other);
        GTEST_SKIP() << "the system cannot tell exclusive mode (TIOCGEXCL; qemu-arm lacks it)";
    }
    ASSERT_EQ(ioctl(other, TIOCEXCL), 0);
    port.Open(device);
    EXPECT_EQ(port.LastError(), ErrorPortOwned);
    EXPECT_FALSE(port.IsOpen());
    EXPECT_FALSE(Exists(lockPath));
    EXPECT_TRUE(statuses.calls.empty());
    if (geteuid() == 0) {
        port.SetLinuxLock(false);
        port.Open(device);
        EXPECT_TRUE(port.IsOpen()) << port.LastErrorText();
        port.Close();
    }
    ioctl(other, TIOCNXCL);
    close(other);
    port.SetLinuxLock(true);
    port.Open(device);
    EXPECT_TRUE(port.IsOpen()) << port.LastErrorText();
}

// ---- Other serial programs ----

// The full path of a program on PATH, or "" when it is not installed.
std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::string candidate = folder + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// A serial program run on a terminal of its own, as from a terminal window.
// Killed outright when the test leaves it: minicom's own clean-up resets the
// modem with pauses of seconds.
ChildProcess PeerProgram(const std::vector<std::string>& command, const std::string& home) {
    std::vector<std::string> argv = {"env", "TERM=vt100", "HOME=" + home, "LC_ALL=C"};
    argv.insert(argv.end(), command.begin(), command.end());
    return ChildProcess(std::move(argv), SIGKILL, ChildStreams::Terminal);
}

// Waits, showing the program's output, until condition holds; false after
// timeoutMs or once the program has ended.
bool AwaitCondition(ChildProcess& program, const std::function<bool()>& condition, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 50) {
        if (condition()) return true;
        program.wait(50);
        if (program.pid() == -1) return false;
    }
    return false;
}

// minicom locks with a lock file of the same name, and no flock.
TEST_F(LockTest, MinicomAndTervaneRefuseEachOther) {
    const std::string minicom = FindProgram("minicom");
    if (minicom.empty()) GTEST_SKIP() << "minicom is not installed (tools/setup tests installs it)";
    const std::string ptsLock = "/var/lock/LCK..pts_" + pty.slavePath().substr(std::string("/dev/pts/").size());
    // Without -o: minicom takes no lock when it skips initialising the device.
    const std::vector<std::string> command = {minicom, "-D", pty.slavePath()};

    port.Open(pty.slavePath());
    ASSERT_TRUE(port.IsOpen()) << port.LastErrorText();
    {
        ChildProcess peer = PeerProgram(command, temp->path());
        ASSERT_GT(peer.pid(), 0);
        const int status = peer.wait(10000);
        EXPECT_EQ(peer.pid(), -1) << "minicom opened the device Tervane holds";
        EXPECT_GT(status, 0);  // it ended with a failure
        EXPECT_NE(peer.shown().find("locked"), std::string::npos) << peer.shown();
    }
    port.Close();
    ASSERT_FALSE(Exists(ptsLock));

    ChildProcess peer = PeerProgram(command, temp->path());
    ASSERT_GT(peer.pid(), 0);
    ASSERT_TRUE(AwaitCondition(
        peer, [&] { return Exists(ptsLock); }, 10000))
        << "minicom took no lock: " << peer.shown();
    const std::string minicomLock = ReadFile(ptsLock);
    port.Open(pty.slavePath());
    EXPECT_EQ(port.LastError(), ErrorPortOwned);
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(ReadFile(ptsLock), minicomLock);  // minicom's lock stays as it was
    unlink(ptsLock.c_str());
}

// picocom locks the device with flock and writes no lock file.
TEST_F(LockTest, PicocomAndTervaneRefuseEachOther) {
    const std::string picocom = FindProgram("picocom");
    if (picocom.empty()) GTEST_SKIP() << "picocom is not installed (tools/setup tests installs it)";
    // Under either name: the lock is on the device itself.
    const std::vector<std::string> command = {picocom, pty.slavePath()};

    port.Open(device);
    ASSERT_TRUE(port.IsOpen()) << port.LastErrorText();
    {
        ChildProcess peer = PeerProgram(command, temp->path());
        ASSERT_GT(peer.pid(), 0);
        const int status = peer.wait(10000);
        EXPECT_EQ(peer.pid(), -1) << "picocom opened the device Tervane holds";
        EXPECT_GT(status, 0);  // it ended with a failure
        EXPECT_NE(peer.shown().find("cannot lock"), std::string::npos) << peer.shown();
        EXPECT_EQ(peer.shown().find("Terminal ready"), std::string::npos);
    }
    port.Close();

    ChildProcess peer = PeerProgram(command, temp->path());
    ASSERT_GT(peer.pid(), 0);
    // It says so once it holds the device (a probe taking the lock itself could make picocom fail).
    ASSERT_TRUE(AwaitCondition(
        peer, [&] { return peer.shown().find("Terminal ready") != std::string::npos; }, 10000))
        << "picocom never took the device: " << peer.shown();
    port.Open(device);
    EXPECT_EQ(port.LastError(), ErrorPortOwned);
    EXPECT_FALSE(port.IsOpen());
    EXPECT_FALSE(Exists(lockPath));
    peer.wait(0);
    EXPECT_NE(peer.pid(), -1) << "picocom ended: " << peer.shown();
}

// Whether the device at path is in exclusive mode; opened as root, which the mode lets in.
bool InExclusiveMode(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    int on = 0;
    const bool exclusive = fd != -1 && ioctl(fd, TIOCGEXCL, &on) == 0 && on != 0;
    if (fd != -1) close(fd);
    return exclusive;
}

// The lock matrix: each serial program, run by an ordinary user, against
// Tervane, both ways, under the same name and under another name of the
// device (a link to it); Tervane holding it as the library opens by default
// and with Exclusive, as the terminal opens. "in": the second one got the
// device; "refused": it did not, with the error Tervane recorded.
TEST_F(LockTest, LockMatrixWithOtherSerialPrograms) {
    const std::string setpriv = FindProgram("setpriv");
    if (geteuid() != 0 || setpriv.empty()) GTEST_SKIP() << "running the programs as nobody needs root and setpriv";
    const std::string slave = pty.slavePath();
    int on = 0;
    if (ioctl(pty.master(), TIOCGEXCL, &on) != 0)
        GTEST_SKIP() << "the system cannot tell exclusive mode (TIOCGEXCL; qemu-arm lacks it)";
    struct Peer {
        std::string name;
        std::string program;
        std::vector<std::string> arguments;  // the device's name follows
        // Shown once the program holds the device; empty: it holds it in exclusive mode.
        std::string holding;
        // Shown when it cannot have the device (it may end without a word as well).
        std::string refusal;
    };
    const std::string pyserial =
        "import serial, sys, time\n"
        "port = serial.Serial(sys.argv[1], exclusive=True)\n"
        "print('holding', flush=True)\n"
        "time.sleep(60)\n";
    const Peer peers[] = {
        {"minicom", FindProgram("minicom"), {"-D"}, "Welcome to minicom", "locked"},
        {"picocom", FindProgram("picocom"), {}, "Terminal ready", "FATAL"},
        {"cu", FindProgram("cu"), {"-l"}, "Connected.", "in use"},
        // Without forking a session process of its own, which would outlive the kill.
        {"screen", FindProgram("screen"), {"-D", "-m", "-c", "/dev/null"}, "", "Cannot open line"},
        {"pyserial", "/usr/bin/python3", {"-c", pyserial}, "holding", "Error"},
    };
    // Everything the user nobody must reach: the device under both names and a home of its own.
    ASSERT_EQ(chmod(slave.c_str(), 0666), 0);
    ASSERT_EQ(chmod(temp->path().c_str(), 0755), 0);
    ASSERT_EQ(chmod((temp->path() + "/dev").c_str(), 0755), 0);
    const std::string home = temp->path() + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);

    auto start = [&](const Peer& peer, const std::string& name) {
        std::vector<std::string> command = {"SCREENDIR=" + home, setpriv,          "--reuid=nobody",
                                            "--regid=nogroup",   "--clear-groups", peer.program};
        command.insert(command.end(), peer.arguments.begin(), peer.arguments.end());
        command.push_back(name);
        return PeerProgram(command, home);
    };
    auto holds = [&](const Peer& peer, ChildProcess& program) {
        return peer.holding.empty() ? InExclusiveMode(slave) : program.shown().find(peer.holding) != std::string::npos;
    };
    // What a killed program leaves: its lock file, and exclusive mode on the pty, which outlives it.
    auto freeDevice = [&] {
        for (const auto& entry : std::filesystem::directory_iterator("/var/lock"))
            if (entry.path().filename().string().rfind("LCK..", 0) == 0) unlink(entry.path().c_str());
        const int fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ioctl(fd, TIOCNXCL);
        close(fd);
    };
    std::ostringstream table;
    table << "| program | Tervane holds: same name | other name | exclusive, same name | exclusive, other name | "
             "program holds: same name | other name |\n";
    std::map<std::string, std::string> measured;
    for (const Peer& peer : peers) {
        if (peer.program.empty() || access(peer.program.c_str(), X_OK) != 0) {
            std::cout << peer.name << " is not installed: left out\n";
            continue;
        }
        std::string row = "| " + peer.name + " |";
        // Tervane first, as the library opens by default and as the terminal opens.
        for (const auto& [exclusive, tervaneName] :
             {std::pair{false, slave}, std::pair{false, device}, std::pair{true, slave}, std::pair{true, device}}) {
            port.SetExclusive(exclusive);
            port.Open(tervaneName);
            ASSERT_TRUE(port.IsOpen()) << port.LastErrorText();
            ChildProcess program = start(peer, slave);
            // Tervane's own exclusive mode tells nothing here: a program that holds the device says so.
            auto shows = [&program](const std::string& text) {
                return !text.empty() && program.shown().find(text) != std::string::npos;
            };
            AwaitCondition(
                program, [&] { return shows(peer.holding) || shows(peer.refusal); }, 5000);
            const bool refused = program.pid() == -1 || shows(peer.refusal);
            row += refused ? " refused |" : " in |";
            if (program.pid() != -1) program.signal(SIGKILL);
            program.wait(5000);
            port.Close();
            freeDevice();
        }
        // The program first.
        for (const std::string& tervaneName : {slave, device}) {
            ChildProcess program = start(peer, slave);
            ASSERT_TRUE(AwaitCondition(
                program, [&] { return holds(peer, program); }, 10000))
                << peer.name << " never took the device: " << program.shown();
            port.Open(tervaneName);
            row += port.IsOpen() ? " in |" : " refused (" + std::to_string(port.LastError()) + ") |";
            port.Close();
            if (program.pid() != -1) program.signal(SIGKILL);
            program.wait(5000);
            freeDevice();
        }
        table << row << "\n";
        measured[peer.name] = row;
    }
    std::cout << table.str();
    // Lock files of one name keep minicom and Tervane apart, the lock on the device itself picocom and
    // pyserial's exclusive mode under any name; cu names its lock after the last part of the path alone
    // (LCK..3 for /dev/pts/3) and takes no other lock. Exclusive mode keeps every program run by an ordinary
    // user off, and a program holding the device in exclusive mode (screen) keeps Tervane off even as root.
    const std::map<std::string, std::string> expected = {
        {"minicom", "| minicom | refused | in | refused | refused | refused (9991) | in |"},
        {"picocom", "| picocom | refused | refused | refused | refused | refused (9991) | refused (9991) |"},
        {"cu", "| cu | in | in | refused | refused | in | in |"},
        {"screen", "| screen | in | in | refused | refused | refused (9991) | refused (9991) |"},
        {"pyserial", "| pyserial | refused | refused | refused | refused | refused (9991) | refused (9991) |"},
    };
    for (const auto& [name, row] : expected)
        if (measured.count(name) != 0) {
            EXPECT_EQ(measured[name], row);
        }
}

// A barrier that forked processes meet at.
class ProcessBarrier {
public:
    explicit ProcessBarrier(unsigned count) {
        void* shared =
            mmap(nullptr, sizeof(pthread_barrier_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap");
        barrier_ = static_cast<pthread_barrier_t*>(shared);
        pthread_barrierattr_t attributes;
        pthread_barrierattr_init(&attributes);
        pthread_barrierattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
        pthread_barrier_init(barrier_, &attributes, count);
        pthread_barrierattr_destroy(&attributes);
    }
    ~ProcessBarrier() {
        pthread_barrier_destroy(barrier_);
        munmap(barrier_, sizeof(pthread_barrier_t));
    }
    ProcessBarrier(const ProcessBarrier&) = delete;
    ProcessBarrier& operator=(const ProcessBarrier&) = delete;

    void wait() { pthread_barrier_wait(barrier_); }

private:
    pthread_barrier_t* barrier_;
};

TEST_F(LockTest, OfManyProcessesOpeningAtOnceExactlyOneGetsTheDevice) {
    constexpr int children = 50;
    // Every process is about to make the lock before any of them makes it:
    // the worst interleaving, every time.
    ProcessBarrier allReady(children);

    int results[2], done[2];
    ASSERT_EQ(pipe(results), 0);
    ASSERT_EQ(pipe(done), 0);
    struct Result {
        pid_t pid;
        int32_t error;
        bool open;
    };
    std::vector<pid_t> pids;
    for (int i = 0; i < children; ++i) {
        pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            close(results[0]);
            close(done[1]);
            sys::calls() = real;
            bool firstTry = true;
            sys::calls().open = [&](const char* path, int flags, mode_t mode) {
                if (firstTry && lockPath == path) {
                    firstTry = false;
                    allReady.wait();
                }
                return real.open(path, flags, mode);
            };
            {
                TBlockSerial mine;
                mine.Open(device);
                // Zeroed whole first: the padding goes down the pipe too.
                Result r{};
                r.pid = getpid();
                r.error = mine.LastError();
                r.open = mine.IsOpen();
                if (write(results[1], &r, sizeof r) != sizeof r) _exit(2);
                // The winner keeps the device until every other process has tried.
                char c;
                if (mine.IsOpen())
                    while (read(done[0], &c, 1) == -1 && errno == EINTR) {
                    }
            }
            _exit(0);
        }
        pids.push_back(pid);
    }
    close(results[1]);
    close(done[0]);

    std::vector<Result> winners;
    int owned = 0;
    for (int i = 0; i < children; ++i) {
        Result r{};
        ASSERT_EQ(read(results[0], &r, sizeof r), static_cast<ssize_t>(sizeof r));
        if (r.open) {
            winners.push_back(r);
        } else if (r.error == ErrorPortOwned) {
            ++owned;
        } else {
            ADD_FAILURE() << "process " << r.pid << " got " << r.error;
        }
    }
    EXPECT_EQ(winners.size(), 1u);
    EXPECT_EQ(owned, children - 1);
    if (winners.size() == 1) {
        EXPECT_EQ(lockContent(), LockText(winners[0].pid));
    }

    close(done[1]);
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    close(results[0]);
    EXPECT_FALSE(Exists(lockPath));
}

// The rounds of the race below. Runners that slow every process down many
// times (valgrind, an emulator) set TERVANE_LOCK_RACE_ROUNDS lower, never
// below 200.
int LockRaceRounds() {
    const char* rounds = std::getenv("TERVANE_LOCK_RACE_ROUNDS");
    return rounds != nullptr ? std::max(std::atoi(rounds), 200) : 1000;
}

TEST_F(LockTest, ProcessesRacingForAStaleLockNeverTakeTheWinnersFile) {
    constexpr int racers = 20;
    const int rounds = LockRaceRounds();
    pid_t ended = fork();
    if (ended == 0) _exit(0);
    ASSERT_GT(ended, 0);
    waitpid(ended, nullptr, 0);

    struct Report {
        pid_t pid;
        int32_t error;
        bool open;
        bool kept;  // a winner's file still held its number once every racer had tried
    };
    // The racers and this process meet at each step of a round: the stale
    // lock is in place; every racer has tried; every winner has closed.
    ProcessBarrier step(racers + 1);
    int reports[2];
    ASSERT_EQ(pipe(reports), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < racers; ++i) {
        pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            close(reports[0]);
            sys::calls() = real;
            // A pause before every removal widens the window between the look
            // at a lock file and its removal.
            std::minstd_rand random(static_cast<unsigned>(getpid()));
            sys::calls().unlink = [&](const char* path) {
                usleep(static_cast<useconds_t>(random() % 301));
                return real.unlink(path);
            };
            for (int round = 0; round < rounds; ++round) {
                TBlockSerial mine;
                mine.SetRemoveStaleLock(true);
                step.wait();
                mine.Open(device);
                Report r{};  // zeroed whole: the padding goes down the pipe too
                r.pid = getpid();
                r.error = mine.LastError();
                r.open = mine.IsOpen();
                step.wait();
                r.kept = r.open && ReadFile(lockPath) == LockText(getpid());
                mine.Close();
                if (write(reports[1], &r, sizeof r) != sizeof r) _exit(2);
                step.wait();
            }
            _exit(0);
        }
        pids.push_back(pid);
    }
    close(reports[1]);

    int roundsWithoutOneWinner = 0, lostFiles = 0, leftBehind = 0;
    std::map<int32_t, int> refusals;  // error code -> losers
    for (int round = 0; round < rounds; ++round) {
        WriteFile(lockPath, LockText(ended));
        step.wait();
        step.wait();
        step.wait();
        int winners = 0;
        for (int i = 0; i < racers; ++i) {
            Report r{};
            ASSERT_EQ(read(reports[0], &r, sizeof r), static_cast<ssize_t>(sizeof r));
            if (!r.open) {
                ++refusals[r.error];
            } else {
                ++winners;
                if (!r.kept) ++lostFiles;
            }
        }
        if (winners != 1) ++roundsWithoutOneWinner;
        // The winner's Close removed its own lock, and nobody else's was left.
        if (Exists(lockPath)) {
            ++leftBehind;
            unlink(lockPath.c_str());
        }
    }
    close(reports[0]);
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::cout << rounds << " rounds of " << racers << " processes: " << roundsWithoutOneWinner
              << " without exactly one winner, " << lostFiles << " winners lost their file, " << leftBehind
              << " lock files left behind\n";
    EXPECT_EQ(roundsWithoutOneWinner, 0);
    EXPECT_EQ(lostFiles, 0);
    EXPECT_EQ(leftBehind, 0);
    // Every loser lost to a live owner.
    EXPECT_EQ(refusals, (std::map<int32_t, int>{{ErrorPortOwned, rounds * (racers - 1)}}));
}

}  // namespace
}  // namespace tervane
