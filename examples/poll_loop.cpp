// A small terminal on poll(): what arrives on a serial device goes to standard
// output, and what is typed on standard input is sent, each LF as CR LF. The
// port waits in one poll() beside standard input through its native_handle();
// its reads take only what is there. Ctrl-C or SIGTERM ends it.
//
//   tervane-poll-loop DEVICE
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <iostream>
#include <string>
#include <system_error>

#include <tervane/Port.h>

namespace {

constexpr const char* Usage =
    "usage: tervane-poll-loop DEVICE\n"
    "       tervane-poll-loop --help | --version\n"
    "  Shows what arrives on DEVICE (115200 baud) and sends what is typed, each\n"
    "  line ended by CR LF, until Ctrl-C.\n";

volatile sig_atomic_t stopRequested = 0;

void Stop(int) { stopRequested = 1; }

// Shows what the port has now: what a read gathered but did not hand out
// is not on the descriptor, so the reads go on while available() counts any.
void ShowArrived(tervane::Port& port, std::error_code& ec) {
    std::array<std::byte, 4096> buffer;
    do {
        const std::size_t count = port.read_some(buffer, std::chrono::milliseconds(0), ec);
        if (ec) return;
        std::cout.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(count));
    } while (port.available(ec) > 0);
    std::cout.flush();
}

// Sends what standard input has, each LF as CR LF; false at its end.
bool SendTyped(tervane::Port& port, std::error_code& ec) {
    char buffer[4096];
    const ssize_t count = read(STDIN_FILENO, buffer, sizeof buffer);
    if (count <= 0) return false;
    std::string text;
    for (const char c : std::string_view(buffer, static_cast<std::size_t>(count)))
        text += c == '\n' ? "\r\n" : std::string(1, c);
    port.write(text, ec);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string first = argc > 1 ? argv[1] : "";
    if (first == "--help") {
        std::cout << Usage;
        return 0;
    }
    if (first == "--version") {
        std::cout << "tervane-poll-loop, "
                  << "Tervane " << tervane::version() << '\n';
        return 0;
    }
    if (first.starts_with("-")) {
        std::cerr << "tervane-poll-loop: unknown option '" << first << "'\n" << Usage;
        return 2;
    }
    if (argc != 2) {
        std::cerr << Usage;
        return 2;
    }

    std::error_code ec;
    tervane::Port port = tervane::Port::open(argv[1], ec);
    if (ec) {
        std::cerr << "tervane-poll-loop: cannot open " << argv[1] << ": " << ec.message() << '\n';
        return 1;
    }

    // The stop signals are let in only during ppoll, so none is missed between
    // the test of stopRequested and the wait.
    sigset_t stopSignals;
    sigset_t waitMask;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    struct sigaction action {};
    action.sa_handler = Stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::cerr << "tervane-poll-loop: connected to " << argv[1] << "; Ctrl-C ends\n";

    // poll passes over a negative descriptor: standard input, once it has
    // ended.
    pollfd fds[2] = {{port.native_handle(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    while (!stopRequested && !ec) {
        if (ppoll(fds, 2, nullptr, &waitMask) == -1) {
            if (errno == EINTR) continue;
            std::cerr << "tervane-poll-loop: poll: " << std::strerror(errno) << '\n';
            return 1;
        }
        // POLLHUP too: the read reports the hang-up.
        if (fds[0].revents != 0) ShowArrived(port, ec);
        if (!ec && fds[1].revents != 0 && !SendTyped(port, ec)) fds[1].fd = -1;
    }
    if (ec) {
        std::cerr << "tervane-poll-loop: " << argv[1] << ": " << ec.message() << '\n';
        return 1;
    }
    port.close(ec);
    if (ec) {
        std::cerr << "tervane-poll-loop: cannot close " << argv[1] << ": " << ec.message() << '\n';
        return 1;
    }
}
