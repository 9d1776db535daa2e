// The device listing behind ListSerialPorts, for any directory.
#pragma once

#include <string>

namespace tervane {

// Entries of directory named like serial devices (ttyS*, ttyUSB*, ttyAM*,
// ttyACM*, in that order, each group in directory order), as
// "directory/name" joined by ",". Reads names only: no device is opened.
std::string ListSerialPorts(const std::string& directory);

}  // namespace tervane
