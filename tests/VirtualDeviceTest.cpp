// The virtual device: its answers, and the tool publishing and withdrawing
// its pty under a path.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "Bytes.h"
#include "Peer.h"
#include "TempDir.h"
#include "tervane/BlockSerial.h"

extern char** environ;

namespace tervane {
namespace {

using test::Bytes;
using tools::PeerMode;

TEST(VirtualDevice, Answers) {
    struct Case {
        PeerMode mode;
        std::string incoming;
        std::string answer;
        std::string left;
    };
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
        EXPECT_EQ(tools::Respond(c.mode, pending), c.answer);
        EXPECT_EQ(pending, c.left);
    }
}

// The tool run as a child, its standard output and error in pipes.
class DeviceProcess {
public:
    explicit DeviceProcess(const std::vector<std::string>& arguments) {
        int out[2];
        int err[2];
        if (pipe(out) == -1 || pipe(err) == -1) throw std::system_error(errno, std::generic_category(), "pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, err[0]);
        std::vector<std::string> all{TERVANE_VIRTUAL_DEVICE};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& argument : all) argv.push_back(argument.data());
        argv.push_back(nullptr);
        const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
        if (spawned != 0) throw std::system_error(spawned, std::generic_category(), "posix_spawn");
    }
    ~DeviceProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }
    DeviceProcess(const DeviceProcess&) = delete;
    DeviceProcess& operator=(const DeviceProcess&) = delete;

    // The first line of standard output: the tool prints it once it serves.
    std::string FirstLine() {
        std::string line;
        char c;
        while (read(out_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    std::string ErrorOutput() {
        std::string text;
        char buffer[512];
        for (ssize_t n; (n = read(err_, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
        return text;
    }
    // The exit status, or -1 when the tool ended otherwise.
    int Wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void Signal(int signal) { kill(pid_, signal); }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
};

TEST(VirtualDeviceTool, ServesUnderItsPathAndWithdrawsOnSignal) {
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        test::TempDir dir;
        const std::string path = dir / "ttyVirtual";
        DeviceProcess device({"--mode", "echo", path});
        EXPECT_NE(device.FirstLine().find(path), std::string::npos);
        struct stat status {};
        ASSERT_EQ(lstat(path.c_str(), &status), 0);
        EXPECT_TRUE(S_ISLNK(status.st_mode));

        {
            TBlockSerial port;
            port.SetLinuxLock(false);
            port.Open(path);
            ASSERT_TRUE(port.IsOpen()) << port.LastErrorText();
            port.WriteText("over the link\r\n");
            EXPECT_EQ(port.ReadLine(2000), "over the link");
        }

        device.Signal(signal);
        EXPECT_EQ(device.Wait(), 0);
        EXPECT_EQ(lstat(path.c_str(), &status), -1) << "the link is still there";
    }
}

TEST(VirtualDeviceTool, NeverReplacesAnExistingPath) {
    test::TempDir dir;
    const std::string path = dir / "taken";
    std::ofstream(path) << "keep";
    DeviceProcess device({"--mode", "modem", path});
    EXPECT_EQ(device.Wait(), 1);
    EXPECT_NE(device.ErrorOutput().find(path + " exists already"), std::string::npos);
    std::stringstream content;
    content << std::ifstream(path).rdbuf();
    EXPECT_EQ(content.str(), "keep");
}

TEST(VirtualDeviceTool, RejectsAnUnknownMode) {
    test::TempDir dir;
    DeviceProcess device({"--mode", "fax", dir / "ttyVirtual"});
    EXPECT_EQ(device.Wait(), 2);
    EXPECT_NE(device.ErrorOutput().find("usage:"), std::string::npos);
}

}  // namespace
}  // namespace tervane
