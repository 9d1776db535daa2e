#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace tervane::test {

struct ChildProcess::Channel {
    sys::UniqueFd parent;
    sys::UniqueFd child;
};

ChildProcess::Channel ChildProcess::makePipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    return {sys::UniqueFd(fds[0]), sys::UniqueFd(fds[1])};
}

ChildProcess::Channel ChildProcess::makeTerminal() {
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) == -1)
        throw std::system_error(errno, std::generic_category(), "openpty");
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    return {sys::UniqueFd(master), sys::UniqueFd(slave)};
}

ChildProcess::ChildProcess(std::vector<std::string> argv, int stopSignal, ChildStreams streams)
    : ChildProcess(std::move(argv), stopSignal, streams,
                   streams == ChildStreams::Terminal ? makeTerminal() : makePipe(),
                   streams == ChildStreams::OutputAndErrors ? makePipe() : Channel{sys::UniqueFd(), sys::UniqueFd()}) {}

ChildProcess::ChildProcess(std::vector<std::string> argv, int stopSignal, ChildStreams streams, Channel out,
                           Channel err)
    : stopSignal_(stopSignal), streams_(streams), out_(out.parent.release()), err_(err.parent.release()) {
    // Everything the child needs is made before fork: after it, only calls
    // that are safe in a copy of a threaded process.
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, stopSignal);
        if (getppid() != parent) _exit(127);  // the test died before prctl
        if (streams == ChildStreams::Terminal) {
            // A session of its own, the terminal its controlling one and its standard streams.
            if (login_tty(out.child.get()) == -1) _exit(127);
        } else {
            dup2(out.child.get(), STDOUT_FILENO);
            if (err.child.get() != -1) dup2(err.child.get(), STDERR_FILENO);
        }
        execvp(args[0], args.data());
        _exit(127);
    }
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        // A child that ignores its stop signal (a display server busy
        // shutting down, say) must not hold the test until CTest kills it.
        kill(pid_, stopSignal_);
        if (wait(5000) == -1 && pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
}

std::string ChildProcess::readLine(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string line;
    char c = 0;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{out_.get(), POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1) return "";
        if (read(out_.get(), &c, 1) != 1) return "";
        if (c == '\n') return line;
        line += c;
    }
}

std::string ChildProcess::errorOutput() {
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(err_.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    return text;
}

void ChildProcess::signal(int number) {
    // kill(-1, …) would reach every process the test may signal.
    if (pid_ <= 0) throw std::logic_error("signal to a child that has been reaped");
    kill(pid_, number);
}

int ChildProcess::wait(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (pid_ <= 0) return -1;  // reaped already: -1 would wait for any child
    int status = 0;
    pid_t ended;
    while ((ended = waitpid(pid_, &status, WNOHANG)) == 0) {
        if (std::chrono::steady_clock::now() > deadline) return -1;
        if (streams_ == ChildStreams::Terminal) {
            takeShown(20);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    pid_ = -1;
    // What it showed last is still in the terminal.
    if (streams_ == ChildStreams::Terminal) takeShown(0);
    if (ended < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ChildProcess::takeShown(int timeoutMs) {
    pollfd output{out_.get(), POLLIN, 0};
    for (int wait = timeoutMs; poll(&output, 1, wait) == 1; wait = 0) {
        char buffer[4096];
        const ssize_t n = (output.revents & POLLIN) ? read(out_.get(), buffer, sizeof buffer) : 0;
        if (n <= 0) {
            // A hung-up terminal reports at once: the caller's wait must not spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
            return;
        }
        shown_.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace tervane::test
