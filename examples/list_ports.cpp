// Lists the serial devices present, one path a line.
#include <iostream>
#include <sstream>
#include <string>

#include <tervane/BlockSerial.h>

int main() {
    // ListSerialPorts reads names under /dev only; it opens no device.
    std::istringstream ports(tervane::ListSerialPorts());
    std::string path;
    while (std::getline(ports, path, ',')) std::cout << path << '\n';
}
