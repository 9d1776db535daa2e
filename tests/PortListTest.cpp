// Serial device enumeration, from a faked listing and from a directory laid
// out by the test. No device is ever opened.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "PortList.h"
#include "Sys.h"
#include "TempDir.h"
#include "tervane/BlockSerial.h"

namespace tervane {
namespace {

TEST(ListSerialPorts, GroupsByPatternInDirectoryOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> entries;  // in the order the directory yields them
        std::string list;
    };
    const Case cases[] = {
        {"nothing", {".", "..", "null", "tty", "console"}, ""},
        {"one", {"ttyUSB0"}, "/dev/ttyUSB0"},
        {"two groups", {"ttyACM0", "ttyS1", "ttyS0"}, "/dev/ttyS1,/dev/ttyS0,/dev/ttyACM0"},
        {"every group",
         {"ttyACM1", "ttyAMA0", "ttyUSB1", "ttyS10", "ttyXRUSB0", "xttyS0", "ttyS", "ttyUSB0", "ttyS2"},
         "/dev/ttyS10,/dev/ttyS,/dev/ttyS2,/dev/ttyUSB1,/dev/ttyUSB0,/dev/ttyAMA0,/dev/ttyACM1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sys::ScopedCalls restore;
        std::vector<std::string> listed;
        sys::calls().listDirectory = [&](const char* path, std::vector<std::string>& names) {
            listed.emplace_back(path);
            names = c.entries;
            return 0;
        };
        EXPECT_EQ(ListSerialPorts(), c.list);
        EXPECT_EQ(listed, std::vector<std::string>{"/dev"});
    }
}

TEST(ListSerialPorts, UnreadableDirectoryListsNothing) {
    test::TempDir dir;
    EXPECT_EQ(ListSerialPorts(dir / "missing"), "");
}

// Entries of every kind are listed by name alone: one that cannot be opened,
// a fifo (whose opening would block), a directory and a dangling link.
TEST(ListSerialPorts, ListsEntriesOfEveryKindWithoutOpeningThem) {
    test::TempDir dir;
    ASSERT_EQ(mkdir((dir / "ttyS9").c_str(), 0755), 0);
    std::ofstream(dir / "ttyUSB3").put('x');
    ASSERT_EQ(chmod((dir / "ttyUSB3").c_str(), 0), 0);
    ASSERT_EQ(mkfifo((dir / "ttyAMA0").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/nonexistent/device", (dir / "ttyACM7").c_str()), 0);
    std::ofstream(dir / "notes").put('x');

    EXPECT_EQ(ListSerialPorts(dir.path()),
              dir / "ttyS9" + "," + dir / "ttyUSB3" + "," + dir / "ttyAMA0" + "," + dir / "ttyACM7");
}

}  // namespace
}  // namespace tervane
