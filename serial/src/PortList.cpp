// Serial device enumeration.
#include "PortList.h"

#include <fnmatch.h>

#include <vector>

#include "Sys.h"
#include "tervane/BlockSerial.h"

namespace tervane {

std::string ListSerialPorts(const std::string& directory) {
    std::vector<std::string> names;
    // A directory that cannot be read lists nothing.
    if (sys::calls().listDirectory(directory.c_str(), names) == -1) return {};
    std::string result;
    for (const char* pattern : {"ttyS*", "ttyUSB*", "ttyAM*", "ttyACM*"}) {
        for (const std::string& name : names) {
            if (fnmatch(pattern, name.c_str(), 0) != 0) continue;
            if (!result.empty()) result += ',';
            result += directory + '/' + name;
        }
    }
    return result;
}

std::string ListSerialPorts() { return ListSerialPorts("/dev"); }

}  // namespace tervane
