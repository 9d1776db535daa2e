// The built program on its own display: typed text goes out on the device when
// the button is clicked, closing the window ends it cleanly, also while a peer
// streams, and the command line chooses the device and the rate, also of a
// port behind ser2net.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "GuiTestSupport.h"
#include "Pty.h"
#include "Ser2net.h"
#include "tervane/BlockSerial.h"
#include "tervane/SerialPorts.h"

using namespace tervane::test;

namespace {

// The terminal as a child process.
ChildProcess Terminal(std::vector<std::string> args = {}) {
    args.insert(args.begin(), TERVANE_TERMINAL_PROGRAM);
    return ChildProcess(std::move(args));
}

std::string Xdotool(const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>("xdotool")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    gchar* out = nullptr;
    gint status = 0;
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                      nullptr, nullptr, &out, nullptr, &status, nullptr))
        return "";
    std::string result(out ? out : "");
    g_free(out);
    return result;
}

// The program's window, or "" when none appears within 30 seconds (a start under
// emulation on a busy machine takes more than ten).
std::string FindWindow(const ChildProcess& program) {
    std::string window;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (window.empty() && std::chrono::steady_clock::now() < deadline) {
        window =
            Xdotool({"search", "--all", "--onlyvisible", "--pid", std::to_string(program.pid()), "--name", "^Form1$"});
        if (window.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!window.empty()) window.pop_back();
    return window;
}

// Sends what the field holds as a click of the button would: by that click, or by Enter in the field.
using SendAction = void (*)(const std::string& window);

void ClickButton(const std::string& window) { Xdotool({"mousemove", "--window", window, "95", "53", "click", "1"}); }
void PressEnter(const std::string&) { Xdotool({"key", "--window", "0", "Return"}); }

TEST(TerminalProgram, SendsTypedTextOnAClickOrEnterAndEndsCleanlyWhenTheWindowIsClosed) {
    const std::string why = DeviceTestsUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    Pty pty;
    DeviceLink link(pty.slavePath());
    ChildProcess program = Terminal();

    const std::string window = FindWindow(program);
    ASSERT_FALSE(window.empty()) << "the window did not appear";
    EXPECT_FALSE(Exists(LockPath));

    struct Case {
        const char* text;
        SendAction send;
    };
    for (const Case& c : {Case{"Hallo Welt", ClickButton}, Case{"per Enter", PressEnter}}) {
        SCOPED_TRACE(c.text);
        // Positions in the window at 96 pixels per inch: the field, then (for a click) the button.
        Xdotool({"windowraise", window});
        Xdotool({"windowfocus", "--sync", window});
        Xdotool({"mousemove", "--window", window, "97", "112", "click", "1"});
        Xdotool({"key", "--window", "0", "ctrl+a"});
        Xdotool({"type", c.text});
        c.send(window);
        EXPECT_EQ(pty.receive(std::string(c.text).size() + 2, 5000), std::string(c.text) + "\r\n");
    }
    EXPECT_EQ(ReadFile(LockPath), LockText(program.pid()));

    ASSERT_TRUE(RequestClose(std::stoul(window)));
    EXPECT_EQ(program.wait(5000), 0);
    EXPECT_FALSE(Exists(LockPath));
}

// What the program's window has selected, read as the primary selection.
std::string PrimarySelection() {
    static const bool displayOpen = gtk_init_check(nullptr, nullptr);
    if (!displayOpen) return "";
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY));
    std::string selection(text ? text : "");
    g_free(text);
    return selection;
}

// The whole log of the program's window.
std::string LogText(const std::string& window) {
    Xdotool({"mousemove", "--window", window, "100", "200", "click", "1"});
    Xdotool({"key", "--window", "0", "ctrl+a"});
    return PrimarySelection();
}

// The log once it holds part, or as it is after 10 seconds without.
std::string AwaitLog(const std::string& window, const std::string& part) {
    std::string log;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (log.find(part) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        log = LogText(window);
    }
    return log;
}

// The line at the top of the log's view: a triple click there selects it.
std::string TopLogLine(const std::string& window) {
    Xdotool({"mousemove", "--window", window, "60", "136", "click", "--repeat", "3", "--delay", "50", "1"});
    const std::string line = PrimarySelection();
    return line.substr(0, line.find('\n'));
}

// The log shows no scroll bars, yet the wheel scrolls it: up to earlier
// lines, and down again to where it was.
TEST(TerminalProgram, TheWheelScrollsTheLog) {
    ChildProcess program = Terminal();
    const std::string window = FindWindow(program);
    ASSERT_FALSE(window.empty()) << "the window did not appear";
    Xdotool({"windowraise", window});
    Xdotool({"windowfocus", "--sync", window});
    // Numbered lines typed into the log, which is editable; the view follows
    // the cursor to the end.
    std::vector<std::string> keys{"key", "--window", "0", "ctrl+End"};
    for (int i = 1; i <= 40; ++i) {
        keys.push_back("Return");
        for (char digit : std::to_string(i)) keys.emplace_back(1, digit);
    }
    Xdotool({"mousemove", "--window", window, "100", "200", "click", "1"});
    Xdotool(keys);
    const std::string atEnd = TopLogLine(window);
    ASSERT_GT(std::atoi(atEnd.c_str()), 20) << atEnd;

    // The pointer stays over the log: buttons 4 and 5 are the wheel's notches up and down.
    Xdotool({"click", "--repeat", "3", "4"});
    const std::string up = TopLogLine(window);
    EXPECT_LT(std::atoi(up.c_str()), std::atoi(atEnd.c_str())) << up;
    Xdotool({"click", "--repeat", "3", "5"});
    EXPECT_EQ(TopLogLine(window), atEnd);
}

// End to end with the virtual device as the peer, as a user tries the
// terminal: the line sent comes back into the log, and closing the window
// removes the lock.
TEST(TerminalProgram, ALineSentToTheVirtualDeviceComesBackIntoTheLog) {
    const std::string why = DeviceTestsUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    const std::string device = "/dev/ttyTervaneEcho";
    const std::string lock = "/var/lock/LCK..ttyTervaneEcho";
    // The virtual device says one line once it serves; SIGTERM withdraws it.
    ChildProcess echo({TERVANE_VIRTUAL_DEVICE, "--mode", "echo", device}, SIGTERM);
    ASSERT_FALSE(echo.readLine(10000).empty()) << "the virtual device did not start";
    ChildProcess program = Terminal({"--device", device});
    const std::string window = FindWindow(program);
    ASSERT_FALSE(window.empty()) << "the window did not appear";

    Xdotool({"mousemove", "--window", window, "97", "112", "click", "1"});
    Xdotool({"key", "--window", "0", "ctrl+a"});
    Xdotool({"type", "echo 1"});
    ClickButton(window);
    EXPECT_EQ(AwaitLog(window, "RX: echo 1"), "MemoLog\nGesendet: echo 1\nRX: echo 1");
    EXPECT_EQ(ReadFile(lock), LockText(program.pid()));

    ASSERT_TRUE(RequestClose(std::stoul(window)));
    EXPECT_EQ(program.wait(5000), 0);
    EXPECT_FALSE(Exists(lock));
}

// A port on another machine, as ser2net serves it: the line goes out to the
// device behind the server, the device's line comes back into the log, and
// the rate of the command line reaches the device over RFC 2217 (ser2net
// opens it at 115200). The program only connects to loopback, so its private
// /dev plays no part; the server opens the pty in this process's /dev.
TEST(TerminalProgram, ReachesADeviceThroughSer2netAtTheRateGiven) {
    if (const std::string missing = Ser2net::Missing(); !missing.empty()) GTEST_SKIP() << missing;
    Pty pty;
    Ser2net server(pty.slavePath());
    ChildProcess program = Terminal({"--device", server.url("rfc2217"), "--baud", "57600"});
    const std::string window = FindWindow(program);
    ASSERT_FALSE(window.empty()) << "the window did not appear";

    Xdotool({"mousemove", "--window", window, "97", "112", "click", "1"});
    Xdotool({"key", "--window", "0", "ctrl+a"});
    Xdotool({"type", "to ser2net"});
    ClickButton(window);
    EXPECT_EQ(pty.receive(12, 5000), "to ser2net\r\n");
    pty.send("from the pty\r\n");
    EXPECT_EQ(AwaitLog(window, "RX: from the pty"), "MemoLog\nGesendet: to ser2net\nRX: from the pty");
    // The master reports the slave's settings.
    termios settings{};
    ASSERT_EQ(tcgetattr(pty.master(), &settings), 0);
    EXPECT_EQ(cfgetospeed(&settings), speed_t{B57600});

    ASSERT_TRUE(RequestClose(std::stoul(window)));
    EXPECT_EQ(program.wait(5000), 0);
}

// A close request is answered while a peer streams without line ends, as
// when a device spews binary data: no tick holds the window.
TEST(TerminalProgram, EndsOnACloseRequestWhileAPeerStreamsWithoutLineEnds) {
    const std::string why = DeviceTestsUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    Pty pty;
    DeviceLink link(pty.slavePath());
    ChildProcess program = Terminal();
    const std::string window = FindWindow(program);
    ASSERT_FALSE(window.empty()) << "the window did not appear";
    ClickButton(window);
    ASSERT_EQ(pty.receive(10, 5000), "EditText\r\n");

    std::atomic<bool> stop{false};
    std::jthread peer([&] {
        std::string piece(256, '\0');
        for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i == 13 ? 0 : i);
        // Never blocked in a write: once the program stops reading, the pty's
        // queue fills, and the peer must still see that it is to stop.
        fcntl(pty.master(), F_SETFL, fcntl(pty.master(), F_GETFL) | O_NONBLOCK);
        while (!stop) {
            if (write(pty.master(), piece.data(), piece.size()) == -1 && errno != EAGAIN && errno != EINTR)
                return;  // the program has closed the device
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(RequestClose(std::stoul(window)));
    const int status = program.wait(10000);
    stop = true;
    peer.join();
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(Exists(LockPath));
}

// Pasting more than the field holds brings up the program's message box at
// once (its text is checked with the window in-process).
TEST(TerminalProgram, ShowsABoxWhenAPasteIsCutByTheField) {
    ChildProcess program = Terminal();
    const std::string window = FindWindow(program);
    ASSERT_FALSE(window.empty()) << "the window did not appear";
    // This process offers the text on the clipboard and serves it while it waits.
    gtk_init(nullptr, nullptr);
    const std::string text(70000, 'p');
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(), static_cast<gint>(text.size()));
    Xdotool({"windowraise", window});
    Xdotool({"windowfocus", "--sync", window});
    Xdotool({"mousemove", "--window", window, "97", "112", "click", "1"});
    Xdotool({"key", "--window", "0", "ctrl+a", "ctrl+v"});
    auto box = [&] {
        return !Xdotool({"search", "--all", "--onlyvisible", "--pid", std::to_string(program.pid()), "--name",
                         "^tervane-terminal$"})
                    .empty();
    };
    EXPECT_TRUE(RunUntil(box, 10000)) << "no message box appeared";
}

// For adapters other than the default: the device and the rate come from the
// command line, and the lock file is named after that device.
TEST(TerminalProgram, OpensTheDeviceAndRateGivenOnTheCommandLine) {
    const std::string why = DeviceTestsUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    const std::string device = "/dev/ttyTervaneAcm";
    const std::string lock = "/var/lock/LCK..ttyTervaneAcm";
    Pty pty;
    DeviceLink link(pty.slavePath(), device);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--device", device, "--baud", "115200"},
                                                 std::vector<std::string>{"--baud=115200", "--device=" + device}}) {
        SCOPED_TRACE(args[0]);
        ChildProcess program = Terminal(args);
        const std::string window = FindWindow(program);
        ASSERT_FALSE(window.empty()) << "the window did not appear";
        ClickButton(window);
        EXPECT_EQ(pty.receive(10, 5000), "EditText\r\n");
        EXPECT_EQ(ReadFile(lock), LockText(program.pid()));
        EXPECT_FALSE(Exists(LockPath));
        // The master reports the slave's settings.
        termios settings{};
        ASSERT_EQ(tcgetattr(pty.master(), &settings), 0);
        EXPECT_EQ(cfgetospeed(&settings), speed_t{B115200});
        ASSERT_TRUE(RequestClose(std::stoul(window)));
        EXPECT_EQ(program.wait(5000), 0);
        EXPECT_FALSE(Exists(lock));
    }
}

// Each line mode of the command line is asked for at the first click; a pty
// has neither, so a box says so and the device stays closed.
TEST(TerminalProgram, TakesTheLineModesFromTheCommandLine) {
    const std::string why = DeviceTestsUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    for (const char* option : {"--rs485", "--low-latency"}) {
        SCOPED_TRACE(option);
        Pty pty;
        DeviceLink link(pty.slavePath());
        ChildProcess program = Terminal({option});
        const std::string window = FindWindow(program);
        ASSERT_FALSE(window.empty()) << "the window did not appear";
        ClickButton(window);
        auto box = [&] {
            return !Xdotool({"search", "--all", "--onlyvisible", "--pid", std::to_string(program.pid()), "--name",
                             "^tervane-terminal$"})
                        .empty();
        };
        EXPECT_TRUE(RunUntil(box, 10000)) << "no message box appeared";
        EXPECT_EQ(pty.receive(1, 200), "");
        EXPECT_FALSE(Exists(LockPath));
    }
}

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program to its end without a display, so that only what happens
// before the window is built can succeed.
Outcome RunWithoutDisplay(const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>(TERVANE_TERMINAL_PROGRAM)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    gchar** env = g_environ_unsetenv(g_get_environ(), "DISPLAY");
    gchar* out = nullptr;
    gchar* err = nullptr;
    Outcome outcome;
    gint status = 0;
    if (g_spawn_sync(nullptr, argv.data(), env, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &status, nullptr) &&
        WIFEXITED(status))
        outcome.status = WEXITSTATUS(status);
    outcome.out = out ? out : "";
    outcome.err = err ? err : "";
    g_free(out);
    g_free(err);
    g_strfreev(env);
    return outcome;
}

TEST(TerminalProgram, RefusesABadCommandLineWithStatusTwoBeforeAnyWindow) {
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {{"--baud", "0"}, "positive decimal rate"},
        {{"--baud", "-9600"}, "positive decimal rate"},
        {{"--baud", "96k"}, "positive decimal rate"},
        {{"--baud", "0x2580"}, "positive decimal rate"},
        {{"--baud", "99999999999"}, "positive decimal rate"},
        {{"--baud="}, "positive decimal rate"},
        {{"--baud"}, "--baud needs a value"},
        {{"--device"}, "--device needs a value"},
        {{"--device="}, "--device needs a path"},
        {{"--speed", "9600"}, "unknown option '--speed'"},
        {{"/dev/ttyACM0"}, "unknown option '/dev/ttyACM0'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const Outcome outcome = RunWithoutDisplay(c.args);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_NE(outcome.err.find(c.says), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.out, "");
    }
}

TEST(TerminalProgram, PrintsItsHelpAndVersionWithoutAWindow) {
    const Outcome help = RunWithoutDisplay({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* part : {"--device PATH", "--baud RATE", "/dev/ttyUSB0", "1000000", "owner process is gone",
                             "--rs485", "--low-latency", "exclusive", "stays closed"})
        EXPECT_NE(help.out.find(part), std::string::npos) << part;
    EXPECT_NE(help.out.find("--list"), std::string::npos);
    const Outcome version = RunWithoutDisplay({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "tervane-terminal, " + tervane::TBlockSerial().VersionText() + "\n");
}

// The listing is the library's, one device a line, and needs no display.
TEST(TerminalProgram, ListsTheSerialDevicesAsTheLibraryDescribesThem) {
    std::string expected;
    for (const tervane::TSerialPortDetails& port : tervane::ListSerialPortDetails())
        expected += tervane::DescribeSerialPort(port) + "\n";
    const Outcome list = RunWithoutDisplay({"--list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out, expected);
    EXPECT_EQ(list.err, "");
}

}  // namespace
