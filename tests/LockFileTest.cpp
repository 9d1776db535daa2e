// Device lock files. The process runs in a private mount namespace with a
// fresh tmpfs where /var/lock leads, so the machine's own locks are neither
// seen nor touched; without root the tests skip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FakeLines.h"
#include "LockSandbox.h"
#include "Pty.h"
#include "StatusRecord.h"
#include "Sys.h"
#include "tervane/BlockSerial.h"

namespace tervane {
namespace {

// Why the lock tests cannot run here; empty when the sandbox is in place.
std::string sandboxProblem = "not set up";

std::string Failed(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

bool Exists(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

std::string LockText(int pid) {
    char text[32];
    std::snprintf(text, sizeof text, "%10d\n", pid);
    return text;
}

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/tervane-lock-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error(Failed("mkdtemp"));
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Undoes a mount made by one test, so that the next one starts clean.
struct Unmount {
    std::string path;
    ~Unmount() {
        if (!path.empty()) umount2(path.c_str(), MNT_DETACH);
    }
};

using test::Status;

// The device is a pty reached through a symlink "<temp>/dev/ttyTervane", so
// its lock is "/var/lock/LCK..ttyTervane" and nothing is put under /dev.
class LockTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sandboxProblem.empty()) GTEST_SKIP() << "lock-file tests skipped: " << sandboxProblem;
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
        port.SetOnStatus([this](TBlockSerial&, THookSerialReason reason, const std::string& value) {
            statuses.push_back({reason, value});
        });
    }
    void TearDown() override {
        if (!sandboxProblem.empty()) return;  // outside the sandbox: touch no lock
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

    sys::ScopedCalls guard;
    const sys::Calls real = sys::calls();
    std::vector<std::string> opened;
    std::vector<int> closed;
    std::vector<Status> statuses;
    test::Pty pty;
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
    EXPECT_EQ(statuses, (std::vector<Status>{{HR_Connect, device}}));

    port.Close();
    EXPECT_FALSE(Exists(lockPath));
    EXPECT_EQ(port.LastError(), 0);
    EXPECT_EQ(statuses.back(), (Status{HR_SerialClose, device}));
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
        EXPECT_TRUE(statuses.empty());
        port.Close();  // not this object's lock: it stays
        EXPECT_EQ(lockContent(), content);
        statuses.clear();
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
    EXPECT_TRUE(statuses.empty());
}

TEST_F(LockTest, ControlLinesDownLeaveNoLock) {
    test::FakeLines lines;
    lines.install();
    port.SetTestDSR(true);
    port.Open(device);
    EXPECT_EQ(port.LastError(), ErrorNoAnswer);
    EXPECT_FALSE(port.IsOpen());
    EXPECT_FALSE(Exists(lockPath));
    EXPECT_EQ(statuses, (std::vector<Status>{{HR_Connect, device}}));
}

TEST_F(LockTest, LockThatCannotBeMadeGivesLockFailed) {
    const std::string lockDir = std::filesystem::canonical("/var/lock").string();
    ASSERT_EQ(mkdir((temp->path() + "/dev/sub").c_str(), 0755), 0);
    const std::string nested = temp->path() + "/dev/sub/ttyTervane";  // lock "LCK..sub/ttyTervane": no such folder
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
        {"lock name into a missing folder", nested, [] {}, [] {}},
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
        EXPECT_TRUE(statuses.empty());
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
        EXPECT_TRUE(statuses.empty());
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
    ASSERT_EQ(lock, "/var/lock/LCK..../../../.." + escaped);
    struct stat viaLock {
    }, direct{};
    ASSERT_EQ(stat(lock.substr(0, lock.rfind('/')).c_str(), &viaLock), 0);
    ASSERT_EQ(stat(temp->path().c_str(), &direct), 0);
    ASSERT_EQ(viaLock.st_ino, direct.st_ino) << "the lock path must resolve into the temp folder";

    port.SetLinuxLock(true);
    opened.clear();
    port.Open(hostile);
    EXPECT_EQ(port.LastError(), ErrorLockFailed);
    EXPECT_TRUE(opened.empty());  // neither a lock nor the device
    EXPECT_FALSE(Exists(escaped));
    EXPECT_TRUE(statuses.empty());

    port.WriteLockFile(77);
    EXPECT_FALSE(Exists(escaped));

    WriteFile(escaped, "someone else's");
    port.ReleaseDeviceLock();
    port.Close();
    EXPECT_EQ(ReadFile(escaped), "someone else's");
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
        {"      1234\n", 1234}, {"77", 77}, {"  -5\n", -5}, {"12\n34\n", 12},
        {"abc\n", -1},          {"", -1},   {"12 \n", -1},  {"99999999999\n", -1},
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
        EXPECT_EQ(closed, std::vector<int>{handle});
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

TEST_F(LockTest, OfManyProcessesOpeningAtOnceExactlyOneGetsTheDevice) {
    constexpr int children = 50;
    // Every process finds the lock free before any of them goes on to take it:
    // the worst interleaving, every time.
    void* shared = mmap(nullptr, sizeof(pthread_barrier_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* allChecked = static_cast<pthread_barrier_t*>(shared);
    pthread_barrierattr_t attributes;
    pthread_barrierattr_init(&attributes);
    pthread_barrierattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    ASSERT_EQ(pthread_barrier_init(allChecked, &attributes, children), 0);
    pthread_barrierattr_destroy(&attributes);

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
            bool firstLook = true;
            sys::calls().stat = [&](const char* path, struct stat* status) {
                int result = real.stat(path, status);
                if (firstLook && lockPath == path) {
                    firstLook = false;
                    int error = errno;
                    pthread_barrier_wait(allChecked);
                    errno = error;
                }
                return result;
            };
            {
                TBlockSerial mine;
                mine.Open(device);
                Result r{getpid(), mine.LastError(), mine.IsOpen()};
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
    pthread_barrier_destroy(allChecked);
    munmap(shared, sizeof(pthread_barrier_t));
    EXPECT_FALSE(Exists(lockPath));
}

}  // namespace
}  // namespace tervane

int main(int argc, char** argv) {
    // Before GoogleTest runs anything: the namespace can only be entered single-threaded.
    tervane::sandboxProblem = tervane::test::EnterLockSandbox();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
