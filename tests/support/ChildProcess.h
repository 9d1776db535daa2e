// A program the tests run as a child process, its standard output in a pipe.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace tervane::test {

// Where the child's standard error goes: to the test's own, or into a pipe
// that ErrorOutput reads.
enum class ChildErrors { Shared, Kept };

// Started by the constructor; stopped with stopSignal and reaped when the test
// leaves it running, and sent stopSignal too when the test process dies.
class ChildProcess {
public:
    // argv[0] is searched on PATH when it holds no slash. Throws when no
    // process can be made; a program that cannot be run ends with status 127.
    explicit ChildProcess(std::vector<std::string> argv, int stopSignal = SIGKILL,
                          ChildErrors errors = ChildErrors::Shared);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }
    // The next line of standard output without its end; "" when no whole line
    // comes within timeoutMs.
    std::string ReadLine(int timeoutMs);
    // Standard error to its end (ChildErrors::Kept): read after the child has ended.
    std::string ErrorOutput();
    void Signal(int signal);
    // The exit status once it has ended within timeoutMs, -1 otherwise (or
    // when it ended by a signal).
    int Wait(int timeoutMs);

private:
    pid_t pid_ = -1;
    int stopSignal_;
    int out_ = -1;
    int err_ = -1;
};

}  // namespace tervane::test
