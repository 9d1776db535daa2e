// Lists the serial devices present, one path a line; with --long, one line
// per device telling what it is (driver, bus, USB ids and strings, serial
// number, place, stable names under /dev/serial, "placeholder" for a port
// without a UART).
//
//   tervane-list-ports [--long]
#include <iostream>
#include <sstream>
#include <string>

#include <tervane/BlockSerial.h>
#include <tervane/SerialPorts.h>

constexpr const char* Usage =
    "usage: tervane-list-ports [--long]\n"
    "       tervane-list-ports --help | --version\n"
    "  Lists the serial devices present, one path a line; with --long, one line\n"
    "  per device telling what it is. No device is opened.\n";

int main(int argc, char** argv) {
    const std::string option = argc > 1 ? argv[1] : "";
    if (option == "--help") {
        std::cout << Usage;
        return 0;
    }
    if (option == "--version") {
        std::cout << "tervane-list-ports, " << tervane::TBlockSerial().VersionText() << '\n';
        return 0;
    }
    const bool details = option == "--long";
    if (argc > 2 || (argc == 2 && !details)) {
        std::cerr << "tervane-list-ports: unknown argument '" << (details ? argv[2] : argv[1]) << "'\n" << Usage;
        return 2;
    }
    // Both read names, links and sysfs attributes only: no device is opened.
    if (details) {
        for (const tervane::TSerialPortDetails& port : tervane::ListSerialPortDetails())
            std::cout << tervane::DescribeSerialPort(port) << '\n';
        return 0;
    }
    std::istringstream ports(tervane::ListSerialPorts());
    std::string path;
    while (std::getline(ports, path, ',')) std::cout << path << '\n';
}
