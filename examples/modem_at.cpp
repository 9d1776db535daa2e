// Sends "AT" to a modem and prints its reply.
//
//   tervane-modem-at DEVICE
#include <iostream>
#include <string>

#include <tervane/BlockSerial.h>

constexpr const char* Usage =
    "usage: tervane-modem-at DEVICE\n"
    "       tervane-modem-at --help | --version\n"
    "  Sends AT to the modem on DEVICE at 115200 baud and prints its reply.\n";

int main(int argc, char** argv) {
    const std::string first = argc > 1 ? argv[1] : "";
    if (first == "--help") {
        std::cout << Usage;
        return 0;
    }
    if (first == "--version") {
        std::cout << "tervane-modem-at, " << tervane::TBlockSerial().VersionText() << '\n';
        return 0;
    }
    if (first.starts_with("-")) {
        std::cerr << "tervane-modem-at: unknown option '" << first << "'\n" << Usage;
        return 2;
    }
    if (argc != 2) {
        std::cerr << Usage;
        return 2;
    }
    tervane::TBlockSerial port;
    port.Open(argv[1]);
    if (port.LastError() != tervane::ErrorNone) {
        std::cerr << "cannot open " << argv[1] << ": " << port.LastErrorText() << '\n';
        return 1;
    }
    port.Configure(115200, 8, 'N', 0, false, false);

    // Each reply line comes with CR LF, the modem's echo of the command left
    // out; the last line is the result code. Each line is awaited for at most
    // AtTimeout milliseconds (1000 unless set).
    const std::string reply = port.ModemCommand("AT");
    std::cout << reply;
    if (!port.ModemResultOk()) {
        std::cerr << "no OK from the modem: " << port.LastErrorText() << '\n';
        return 1;
    }
}
