// The device listings behind ListSerialPorts and ListSerialPortDetails, for
// any /dev and /sys folder.
#pragma once

#include <string>
#include <vector>

#include "tervane/SerialPorts.h"

namespace tervane {

// Entries of directory named like serial devices (ttyS*, ttyUSB*, ttyAM*,
// ttyACM*, in that order, each group in directory order), as
// "directory/name" joined by ",". Reads names only: no device is opened.
std::string ListSerialPorts(const std::string& directory);

// The entries ListSerialPorts(devRoot) lists, each described from the links
// and attributes under sysRoot (class/tty, devices, bus) and devRoot
// (serial/by-id, serial/by-path). Opens attribute files only.
std::vector<TSerialPortDetails> ListSerialPortDetails(const std::string& devRoot, const std::string& sysRoot);

// Reads the sysfs attribute at path into text, without the surrounding blanks
// and the newline the kernel adds: 0, or the errno of the step that failed
// (text then untouched).
int ReadAttribute(const std::string& path, std::string& text);

}  // namespace tervane
