// The built program on its own display: typed text goes out on the device when
// the button is clicked, and closing the window ends it cleanly.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "GuiTestSupport.h"
#include "Pty.h"

using namespace tervane::test;

namespace {

// The program as a child process; killed if the test leaves it running.
class Program {
public:
    explicit Program(const char* path) {
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            execl(path, path, static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Program() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    int Pid() const { return pid_; }

    // The exit status once it has ended within timeoutMs, -1 otherwise.
    int Wait(int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_;
};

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

TEST(TerminalProgram, SendsTypedTextOnAClickAndEndsCleanlyWhenTheWindowIsClosed) {
    const std::string why = DeviceTestsUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    Pty pty;
    DeviceLink link(pty.slavePath());
    Program program(TERVANE_TERMINAL_PROGRAM);

    std::string window;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (window.empty() && std::chrono::steady_clock::now() < deadline) {
        window = Xdotool({"search", "--onlyvisible", "--pid", std::to_string(program.Pid()), "--name", "^Form1$"});
        if (window.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(window.empty()) << "the window did not appear";
    window.pop_back();
    EXPECT_FALSE(Exists(LockPath));

    // Positions in the window at 96 pixels per inch: the field, then the button.
    Xdotool({"windowraise", window});
    Xdotool({"windowfocus", "--sync", window});
    Xdotool({"mousemove", "--window", window, "97", "112", "click", "1"});
    Xdotool({"key", "--window", "0", "ctrl+a"});
    Xdotool({"type", "Hallo Welt"});
    Xdotool({"mousemove", "--window", window, "95", "53", "click", "1"});
    EXPECT_EQ(pty.receive(12, 5000), "Hallo Welt\r\n");
    EXPECT_EQ(ReadFile(LockPath), LockText(program.Pid()));

    ASSERT_TRUE(RequestClose(std::stoul(window)));
    EXPECT_EQ(program.Wait(5000), 0);
    EXPECT_FALSE(Exists(LockPath));
}

}  // namespace
