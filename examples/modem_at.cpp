// Sends "AT" to a modem and prints its reply.
//
//   tervane-modem-at DEVICE
#include <iostream>
#include <string>

#include <tervane/BlockSerial.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: tervane-modem-at DEVICE\n";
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
