// Prints each line that arrives on a serial device with the time it came,
// until Ctrl-C or SIGTERM. The signal handler ends the blocked read through
// Port::cancel(), and the program closes the port and ends with status 0.
//
//   tervane-line-logger DEVICE [BAUD]
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>
#include <system_error>

#include <tervane/Port.h>

namespace {

constexpr const char* Usage =
    "usage: tervane-line-logger DEVICE [BAUD]\n"
    "       tervane-line-logger --help | --version\n"
    "  Prints each line that arrives on DEVICE (115200 baud unless BAUD is given;\n"
    "  CR, LF, CR LF or LF CR end a line) after its local time of arrival, until\n"
    "  Ctrl-C.\n";

// Longer lines are dropped up to their end and reported, so that a device
// sending without line ends cannot make the logger hold ever more.
constexpr std::size_t MaxLineLength = 4096;

// The port the signal handler cancels: set before the handler is installed,
// and the handler blocked before the port closes.
tervane::Port* portToStop = nullptr;

void Stop(int) { portToStop->cancel(); }  // async-signal-safe

// "2026-12-18 01:50:54.123"
std::string Timestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[40];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(text + length, sizeof text - length, ".%03d", static_cast<int>(millis));
    return text;
}

int UsageError(const std::string& problem) {
    std::cerr << "tervane-line-logger: " << problem << '\n' << Usage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string first = argc > 1 ? argv[1] : "";
    if (first == "--help") {
        std::cout << Usage;
        return 0;
    }
    if (first == "--version") {
        std::cout << "tervane-line-logger, "
                  << "Tervane " << tervane::version() << '\n';
        return 0;
    }
    if (first.starts_with("-")) return UsageError("unknown option '" + first + "'");
    if (argc < 2 || argc > 3) return UsageError("DEVICE and at most a BAUD rate");
    const std::string device = argv[1];
    tervane::port_settings settings;
    if (argc == 3) {
        const std::string rate = argv[2];
        const auto [end, error] = std::from_chars(rate.data(), rate.data() + rate.size(), settings.baud);
        if (error != std::errc() || end != rate.data() + rate.size() || settings.baud == 0)
            return UsageError("'" + rate + "' is no baud rate");
    }

    // The error_code forms: nothing is thrown, each outcome is looked at.
    std::error_code ec;
    tervane::Port port = tervane::Port::open(device, settings, {.max_line_length = MaxLineLength}, ec);
    if (ec) {
        std::cerr << "tervane-line-logger: cannot open " << device << ": " << ec.message() << '\n';
        return 1;
    }

    portToStop = &port;
    struct sigaction action {};
    action.sa_handler = Stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::cerr << "tervane-line-logger: logging " << device << " at " << settings.baud << " baud; Ctrl-C ends\n";

    // A Ctrl-C that comes between two reads is kept by the port and ends the
    // next read at once.
    int status = 0;
    for (;;) {
        const std::string line = port.read_line(tervane::no_timeout, tervane::line_end::any, ec);
        if (ec == std::errc::operation_canceled) break;
        if (ec == tervane::errc::line_too_long) {
            std::cout << Timestamp() << " [a line over " << MaxLineLength << " bytes, dropped]" << std::endl;
            continue;
        }
        if (ec) {
            std::cerr << "tervane-line-logger: cannot read " << device << ": " << ec.message() << '\n';
            status = 1;
            break;
        }
        std::cout << Timestamp() << ' ' << line << std::endl;
    }

    // No cancel() may run while the port closes: further signals wait, and
    // are dropped at the exit.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    port.close(ec);
    if (ec) {
        std::cerr << "tervane-line-logger: cannot close " << device << ": " << ec.message() << '\n';
        return 1;
    }
    return status;
}
