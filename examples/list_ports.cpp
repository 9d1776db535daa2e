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

int main(int argc, char** argv) {
    const bool details = argc == 2 && std::string(argv[1]) == "--long";
    if (argc > 2 || (argc == 2 && !details)) {
        std::cerr << "usage: tervane-list-ports [--long]\n";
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
