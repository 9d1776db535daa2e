// Copies bytes both ways between two serial devices, as they come, until
// Ctrl-C or SIGTERM. One thread waits on both ports with tervane::wait_any;
// the signal handler ends that wait, or a write waiting for room, through
// Port::cancel().
//
//   tervane-bridge DEVICE1 DEVICE2 [BAUD]
#include <signal.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <tervane/Port.h>

namespace {

constexpr const char* Usage =
    "usage: tervane-bridge DEVICE1 DEVICE2 [BAUD]\n"
    "       tervane-bridge --help | --version\n"
    "  Copies what arrives on either device to the other (both at 115200 baud\n"
    "  unless BAUD is given) until Ctrl-C, then tells how many bytes went each way.\n";

// The ports the signal handler cancels: set before the handler is installed,
// and the handler blocked before the ports close.
std::array<tervane::Port*, 2> portsToStop{};

void Stop(int) {
    for (tervane::Port* port : portsToStop) port->cancel();  // async-signal-safe
}

int UsageError(const std::string& problem) {
    std::cerr << "tervane-bridge: " << problem << '\n' << Usage;
    return 2;
}

// Copies until cancel(); a failure throws. counts[i] is what went from port i
// to the other.
void Bridge(const std::array<tervane::Port*, 2>& ports, std::array<std::uint64_t, 2>& counts) {
    std::array<std::byte, 4096> buffer;
    for (;;) {
        // Bytes a read gathered count as readable too, so nothing waits unseen.
        for (const std::size_t from : tervane::wait_any(ports, tervane::no_timeout)) {
            const std::size_t count = ports[from]->read_some(buffer, std::chrono::milliseconds(0));
            ports[1 - from]->write(std::span(buffer).first(count));
            counts[from] += count;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string first = argc > 1 ? argv[1] : "";
    if (first == "--help") {
        std::cout << Usage;
        return 0;
    }
    if (first == "--version") {
        std::cout << "tervane-bridge, "
                  << "Tervane " << tervane::version() << '\n';
        return 0;
    }
    if (first.starts_with("-")) return UsageError("unknown option '" + first + "'");
    if (argc < 3 || argc > 4) return UsageError("two DEVICEs and at most a BAUD rate");
    tervane::port_settings settings;
    if (argc == 4) {
        const std::string rate = argv[3];
        const auto [end, error] = std::from_chars(rate.data(), rate.data() + rate.size(), settings.baud);
        if (error != std::errc() || end != rate.data() + rate.size() || settings.baud == 0)
            return UsageError("'" + rate + "' is no baud rate");
    }

    // The throwing forms: each failure is a std::system_error, cancellation
    // one whose code equals std::errc::operation_canceled.
    tervane::Port portA;
    tervane::Port portB;
    try {
        portA = tervane::Port::open(argv[1], settings);
        portB = tervane::Port::open(argv[2], settings);
    } catch (const std::system_error& error) {
        std::cerr << "tervane-bridge: " << error.what() << '\n';  // "tervane: open DEVICE: ..."
        return 1;
    }
    const std::array<tervane::Port*, 2> ports{&portA, &portB};

    portsToStop = ports;
    struct sigaction action {};
    action.sa_handler = Stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::cerr << "tervane-bridge: bridging " << argv[1] << " and " << argv[2] << "; Ctrl-C ends\n";

    int status = 0;
    std::array<std::uint64_t, 2> counts{};
    try {
        Bridge(ports, counts);
    } catch (const std::system_error& error) {
        if (error.code() != std::errc::operation_canceled) {
            std::cerr << "tervane-bridge: " << error.what() << '\n';
            status = 1;
        }
    }

    // No cancel() may run while the ports close (their destructors): further
    // signals wait, and are dropped at the exit.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    std::cerr << "tervane-bridge: " << counts[0] << " bytes from " << argv[1] << " to " << argv[2] << ", " << counts[1]
              << " the other way\n";
    return status;
}
