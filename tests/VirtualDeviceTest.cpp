// The virtual device: its answers, and the tool publishing and withdrawing
// its pty under a path.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "Bytes.h"
#include "ChildProcess.h"
#include "Peer.h"
#include "TempDir.h"
#include "tervane/BlockSerial.h"

namespace tervane {
namespace {

using test::Bytes;
using test::ChildProcess;
using test::ChildStreams;
using tools::PeerMode;

TEST(VirtualDevice, Answers) {
    struct Case {
        PeerMode mode;
        std::string incoming;
        std::string answer;
        std::string left;
    };
    // Echo returns only lines ended by "\r\n"; a lone "\r" or "\n" ends nothing. Modem ends a
    // command at "\r" and drops a leading "\n" and empty commands. It echoes the command, then
    // answers OK, ERROR or a dial result according to the cases. Framing echoes each complete
    // frame, a four-byte length and its payload. An all-ones length is answered as a frame with no
    // payload, and a short frame stays pending whole.
    const Case cases[] = {
        {PeerMode::Echo, "one\r\ntwo\r\nthr", "one\r\ntwo\r\n", "thr"},
        {PeerMode::Echo, "a\rb\n", "", "a\rb\n"},
        {PeerMode::Modem, "AT\r", "AT\r\n\r\nOK\r\n", ""},
        {PeerMode::Modem, "at&f\r\nATX", "at&f\r\n\r\nOK\r\n", "\nATX"},
        {PeerMode::Modem, "\nATZ\r\r", "ATZ\r\n\r\nOK\r\n", ""},
        {PeerMode::Modem, "HELLO\rAT+CSQ\r", "HELLO\r\n\r\nERROR\r\nAT+CSQ\r\n\r\nERROR\r\n", ""},
        {PeerMode::Modem, "ATD 5-5-5\r", "ATD 5-5-5\r\n\r\nBUSY\r\n", ""},
        {PeerMode::Modem, "ATDT000\r", "ATDT000\r\n\r\nNO CARRIER\r\n", ""},
        {PeerMode::Modem, "ATDT0555\r", "ATDT0555\r\n\r\nCONNECT 115200\r\n", ""},
        {PeerMode::Framing, Bytes({3, 0, 0, 0}) + "abc" + Bytes({2, 0}), Bytes({3, 0, 0, 0}) + "abc", Bytes({2, 0})},
        {PeerMode::Framing, Bytes({0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), Bytes({0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}),
         ""},
        {PeerMode::Framing, Bytes({5, 0, 0, 0}) + "ab", "", Bytes({5, 0, 0, 0}) + "ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(c.mode) << ", input "
                                        << testing::PrintToString(c.incoming));
        std::string pending = c.incoming;
        // Respond takes what it answered out of pending and leaves the unfinished tail.
        EXPECT_EQ(tools::Respond(c.mode, pending), c.answer);
        EXPECT_EQ(pending, c.left);
    }
}

// The tool run as a child, its standard error kept.
ChildProcess Device(const std::vector<std::string>& arguments) {
    // The tool's path comes first in argv, followed by the given arguments.
    std::vector<std::string> argv{TERVANE_VIRTUAL_DEVICE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // OutputAndErrors keeps standard error apart, so tests can read it with errorOutput.
    return ChildProcess(std::move(argv), SIGKILL, ChildStreams::OutputAndErrors);
}

TEST(VirtualDeviceTool, ServesUnderItsPathAndWithdrawsOnSignal) {
    // Either signal must make the tool remove the link and exit with 0.
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        test::TempDir dir;
        const std::string path = dir / "ttyVirtual";
        ChildProcess device = Device({"--mode", "echo", path});
        // The tool's first line names the path. Waiting for it ensures the link exists before
        // lstat runs.
        EXPECT_NE(device.readLine(10000).find(path), std::string::npos);
        struct stat status {};
        ASSERT_EQ(lstat(path.c_str(), &status), 0);
        // The path is published as a symbolic link, not as a device node.
        EXPECT_TRUE(S_ISLNK(status.st_mode));

        {
            TBlockSerial port;
            port.SetLinuxLock(false);
            port.Open(path);
            ASSERT_TRUE(port.IsOpen()) << port.LastErrorText();
            port.WriteText("over the link\r\n");
            // In echo mode the line comes back; ReadLine returns it without its "\r\n".
            EXPECT_EQ(port.ReadLine(2000), "over the link");
        }

        device.signal(signal);
        EXPECT_EQ(device.wait(10000), 0);
        // Once the tool has exited, the link must be gone.
        EXPECT_EQ(lstat(path.c_str(), &status), -1) << "the link is still there";
    }
}

// In stdio mode the bytes cross both ways, and the end of standard input
// does not end the device.
TEST(VirtualDeviceTool, StdioModeSendsStandardInputAndShowsWhatArrives) {
    test::TempDir dir;
    const std::string path = dir / "ttyVirtual";
    const std::string input = dir / "input";
    // A FIFO as standard input lets the test choose when input arrives and when it ends.
    ASSERT_EQ(mkfifo(input.c_str(), 0600), 0) << strerror(errno);
    // The shell opens the FIFO for reading and then execs the tool, so the later SIGTERM reaches
    // the tool itself.
    ChildProcess device({"sh", "-c", "exec \"$0\" --mode stdio \"$1\" <\"$2\"", TERVANE_VIRTUAL_DEVICE, path, input},
                        SIGKILL, ChildStreams::OutputAndErrors);
    std::ofstream feed(input);  // opens once the shell opens the other end
    EXPECT_NE(device.readLine(10000).find(path), std::string::npos);

    TBlockSerial port;
    port.SetLinuxLock(false);
    port.Open(path);
    ASSERT_TRUE(port.IsOpen()) << port.LastErrorText();
    feed << "from standard input\r\n" << std::flush;
    EXPECT_EQ(port.ReadLine(5000), "from standard input");
    // Closing the FIFO ends standard input. The tool must keep relaying what arrives on the pty.
    feed.close();
    port.WriteText("to standard output\r\n");
    // readLine splits at "\n", so the "\r" the port wrote stays on the line.
    EXPECT_EQ(device.readLine(5000), "to standard output\r");

    device.signal(SIGTERM);
    EXPECT_EQ(device.wait(10000), 0);
    // The end of standard input and the signal must leave nothing on standard error.
    EXPECT_EQ(device.errorOutput(), "");
}

TEST(VirtualDeviceTool, NeverReplacesAnExistingPath) {
    test::TempDir dir;
    const std::string path = dir / "taken";
    std::ofstream(path) << "keep";
    ChildProcess device = Device({"--mode", "modem", path});
    // Exit status 1 and the message are expected, and the file must keep its content.
    EXPECT_EQ(device.wait(10000), 1);
    EXPECT_NE(device.errorOutput().find(path + " exists already"), std::string::npos);
    std::stringstream content;
    content << std::ifstream(path).rdbuf();
    EXPECT_EQ(content.str(), "keep");
}

TEST(VirtualDeviceTool, RejectsAnUnknownMode) {
    test::TempDir dir;
    ChildProcess device = Device({"--mode", "fax", dir / "ttyVirtual"});
    // An unknown mode exits with status 2 and prints the usage.
    EXPECT_EQ(device.wait(10000), 2);
    EXPECT_NE(device.errorOutput().find("usage:"), std::string::npos);
}

}  // namespace
}  // namespace tervane
