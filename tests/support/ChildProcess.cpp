#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <system_error>
#include <thread>

namespace tervane::test {
namespace {

void MakePipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, int stopSignal, ChildErrors errors)
    : stopSignal_(stopSignal) {
    int out[2];
    int err[2] = {-1, -1};
    MakePipe(out);
    if (errors == ChildErrors::Kept) {
        try {
            MakePipe(err);
        } catch (...) {
            close(out[0]);
            close(out[1]);
            throw;
        }
    }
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
        dup2(out[1], STDOUT_FILENO);
        if (err[1] != -1) dup2(err[1], STDERR_FILENO);
        execvp(args[0], args.data());
        _exit(127);
    }
    const int forkError = errno;
    close(out[1]);
    out_ = out[0];
    if (err[1] != -1) {
        close(err[1]);
        err_ = err[0];
    }
    if (pid_ < 0) {
        close(out_);
        if (err_ != -1) close(err_);
        throw std::system_error(forkError, std::generic_category(), "fork");
    }
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        // A child that ignores its stop signal (a display server busy
        // shutting down, say) must not hold the test until CTest kills it.
        kill(pid_, stopSignal_);
        if (Wait(5000) == -1 && pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    close(out_);
    if (err_ != -1) close(err_);
}

std::string ChildProcess::ReadLine(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string line;
    char c = 0;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{out_, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1) return "";
        if (read(out_, &c, 1) != 1) return "";
        if (c == '\n') return line;
        line += c;
    }
}

std::string ChildProcess::ErrorOutput() {
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(err_, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    return text;
}

void ChildProcess::Signal(int signal) { kill(pid_, signal); }

int ChildProcess::Wait(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (pid_ <= 0) return -1;  // reaped already: -1 would wait for any child
    int status = 0;
    pid_t ended;
    while ((ended = waitpid(pid_, &status, WNOHANG)) == 0) {
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    if (ended < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tervane::test
