// Opens a serial device, sends one line and prints the line that comes back.
//
//   tervane-send-line DEVICE [TEXT]
//
// Without TEXT it sends "hello". The answer is awaited for at most a second.
#include <iostream>
#include <string>

#include <tervane/BlockSerial.h>

constexpr const char* Usage =
    "usage: tervane-send-line DEVICE [TEXT]\n"
    "       tervane-send-line --help | --version\n"
    "  Sends TEXT (\"hello\" unless given) and CR LF on DEVICE at 115200 baud and\n"
    "  prints the line that comes back within a second.\n";

int main(int argc, char** argv) {
    const std::string first = argc > 1 ? argv[1] : "";
    if (first == "--help") {
        std::cout << Usage;
        return 0;
    }
    if (first == "--version") {
        std::cout << "tervane-send-line, " << tervane::TBlockSerial().VersionText() << '\n';
        return 0;
    }
    if (first.starts_with("-")) {
        std::cerr << "tervane-send-line: unknown option '" << first << "'\n" << Usage;
        return 2;
    }
    if (argc < 2 || argc > 3) {
        std::cerr << Usage;
        return 2;
    }
    const std::string device = argv[1];
    const std::string text = argc == 3 ? argv[2] : "hello";

    // Every operation records its outcome in LastError; nothing is raised
    // unless RaiseExcept is set.
    tervane::TBlockSerial port;
    port.Open(device);
    if (port.LastError() != tervane::ErrorNone) {
        std::cerr << "cannot open " << device << ": " << port.LastErrorText() << '\n';
        return 1;
    }
    // 115200 baud, 8 data bits, no parity, stop-bit code 0 (one), no flow control.
    port.Configure(115200, 8, 'N', 0, false, false);
    port.WriteText(text + "\r\n");
    if (port.LastError() != tervane::ErrorNone) {
        std::cerr << "cannot send: " << port.LastErrorText() << '\n';
        return 1;
    }

    const std::string answer = port.ReadLine(1000);
    if (port.LastError() == tervane::ErrorTimeout) {
        std::cerr << "no answer within a second\n";
        return 1;
    }
    if (port.LastError() != tervane::ErrorNone) {
        std::cerr << "cannot receive: " << port.LastErrorText() << '\n';
        return 1;
    }
    std::cout << answer << '\n';
}
