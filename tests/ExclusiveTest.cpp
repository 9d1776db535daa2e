// Exclusive mode on a pty: while the port holds the device, an unprivileged
// open(2) of it fails with EBUSY; after Close it succeeds.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "Pty.h"
#include "Sys.h"
#include "tervane/BlockSerial.h"

namespace tervane {
namespace {

// The errno of an open(2) of path by the user nobody, 0 when it opened; -1
// when the child could not become nobody.
int OpenAsNobody(const std::string& path) {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) return -1;
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(255);
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        _exit(fd == -1 ? errno : 0);
    }
    int status = 0;
    if (child == -1 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}

class ExclusiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "opening as nobody needs root";
        // Without this, nobody gets EACCES whatever the mode.
        ASSERT_EQ(chmod(pty.slavePath().c_str(), 0666), 0);
        ASSERT_EQ(OpenAsNobody(pty.slavePath()), 0);
        port.SetLinuxLock(false);
    }

    test::Pty pty;
    TBlockSerial port;
};

TEST_F(ExclusiveTest, KeepsOtherOpensOutFromOpenToClose) {
    port.SetExclusive(true);
    EXPECT_EQ(port.LastError(), ErrorNone);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        port.Open(pty.slavePath());
        ASSERT_TRUE(port.IsOpen()) << port.LastErrorText();
        EXPECT_EQ(OpenAsNobody(pty.slavePath()), EBUSY);
        // The port itself goes on using the device.
        port.WriteText("x");
        EXPECT_EQ(pty.receive(1), "x");
        port.Close();
        EXPECT_EQ(port.LastError(), ErrorNone);
        EXPECT_EQ(OpenAsNobody(pty.slavePath()), 0);
    }
}

TEST_F(ExclusiveTest, SwitchesAtOnceOnAnOpenPort) {
    port.Open(pty.slavePath());
    ASSERT_TRUE(port.IsOpen());
    EXPECT_EQ(OpenAsNobody(pty.slavePath()), 0);
    port.SetExclusive(true);
    EXPECT_TRUE(port.Exclusive());
    EXPECT_EQ(OpenAsNobody(pty.slavePath()), EBUSY);
    port.SetExclusive(false);
    EXPECT_EQ(port.LastError(), ErrorNone);
    EXPECT_EQ(OpenAsNobody(pty.slavePath()), 0);
}

// Through the seam: a device that refuses the mode is given back at once.
TEST(Exclusive, AnOpenWhoseModeIsRefusedEndsClosed) {
    test::Pty pty;
    sys::ScopedCalls guard;
    std::vector<int> closed;
    sys::calls().close = [&closed](int fd) {
        closed.push_back(fd);
        return ::close(fd);
    };
    sys::calls().setExclusive = [](int, bool) {
        errno = EIO;
        return -1;
    };
    TBlockSerial port;
    port.SetLinuxLock(false);
    port.SetExclusive(true);
    port.Open(pty.slavePath());
    EXPECT_EQ(port.LastError(), EIO);
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.Handle(), -1);
    EXPECT_EQ(closed.size(), 1u);
}

}  // namespace
}  // namespace tervane
