// The helpers the tests and scripts stand on: a child process, whole files
// and the private /dev.
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "ChildProcess.h"
#include "Files.h"
#include "TempDir.h"

namespace tervane {
namespace {

using test::ChildProcess;
using test::ChildStreams;
using test::TempDir;

TEST(ChildProcessTest, SignalIsRefusedOnceTheChildIsReaped) {
    ChildProcess child({"true"});
    ASSERT_EQ(child.wait(10000), 0);
    // Signal 0 probes only: a signal that reached kill(-1, …) would harm nothing.
    EXPECT_THROW(child.signal(0), std::logic_error);
}

TEST(ChildProcessTest, TerminalOfItsOwnShowsWhatTheChildWrites) {
    ChildProcess child({"sh", "-c", "test -t 0 && test -t 1 && test -t 2 && echo on a terminal"}, SIGKILL,
                       ChildStreams::Terminal);
    EXPECT_EQ(child.wait(10000), 0);
    EXPECT_NE(child.shown().find("on a terminal"), std::string::npos) << child.shown();
}

TEST(FilesTest, WriteFileReplacesTheContentAndThrowsWhenItCannot) {
    TempDir dir;
    test::WriteFile(dir / "file", "first, longer");
    test::WriteFile(dir / "file", std::string("a\0b", 3));
    EXPECT_EQ(test::ReadFile(dir / "file"), std::string("a\0b", 3));
    EXPECT_THROW(test::WriteFile(dir / "missing/file", "x"), std::system_error);
}

// The program the scripts call, in a mount namespace of its own that ends with the child.
TEST(PrivateDevTest, HoldsOnlyWhatProgramsNeed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to enter a private mount namespace";
    ChildProcess child(
        {"unshare", "--mount", "--propagation", "private", "sh", "-c", "\"$0\" && ls -F /dev", TERVANE_PRIVATE_DEV});
    std::vector<std::string> listed;
    for (std::string line; !(line = child.readLine(10000)).empty();) listed.push_back(line);
    EXPECT_EQ(child.wait(10000), 0);
    const std::vector<std::string> expected = {"fd@",     "full",   "null",    "ptmx@", "pts/",    "random", "shm/",
                                               "stderr@", "stdin@", "stdout@", "tty",   "urandom", "zero"};
    EXPECT_EQ(listed, expected);
}

}  // namespace
}  // namespace tervane
