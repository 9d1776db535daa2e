// A program the tests run as a child process, its output read by the test.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "Sys.h"

namespace tervane::test {

// Where the child's standard streams go. Output: standard output into a pipe
// that readLine reads, standard input and error shared with the test.
// OutputAndErrors: standard error too, into a pipe that errorOutput reads.
// Terminal: all three on a terminal of its own, as from a terminal window;
// wait reads what it shows meanwhile (so that it never blocks on its
// terminal), and shown keeps it.
enum class ChildStreams { Output, OutputAndErrors, Terminal };

// Started by the constructor; stopped with stopSignal and reaped when the test
// leaves it running, and sent stopSignal too when the test process dies.
class ChildProcess {
public:
    // argv[0] is searched on PATH when it holds no slash. Throws when no
    // process can be made; a program that cannot be run ends with status 127.
    explicit ChildProcess(std::vector<std::string> argv, int stopSignal = SIGKILL,
                          ChildStreams streams = ChildStreams::Output);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The child's process id, or -1 once it has been reaped.
    pid_t pid() const { return pid_; }
    // The next line of standard output without its end; "" when no whole line
    // comes within timeoutMs.
    std::string readLine(int timeoutMs);
    // Standard error to its end (OutputAndErrors): read after the child has ended.
    std::string errorOutput();
    // What the child has shown on its terminal (Terminal) so far.
    const std::string& shown() const { return shown_; }
    // Throws std::logic_error once the child has been reaped: its number may
    // be another process's by then.
    void signal(int number);
    // The exit status once it has ended within timeoutMs, -1 otherwise (or
    // when it ended by a signal).
    int wait(int timeoutMs);

private:
    // The two ends of a pipe or a terminal: the test's and the child's.
    struct Channel;
    static Channel makePipe();
    static Channel makeTerminal();

    ChildProcess(std::vector<std::string> argv, int stopSignal, ChildStreams streams, Channel out, Channel err);
    // Takes what the terminal shows, waiting up to timeoutMs for some.
    void takeShown(int timeoutMs);

    int stopSignal_;
    ChildStreams streams_;
    sys::UniqueFd out_;
    sys::UniqueFd err_;
    pid_t pid_ = -1;
    std::string shown_;
};

}  // namespace tervane::test
