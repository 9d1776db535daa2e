// Serial device enumeration: the names under /dev, and what sysfs tells about
// each of them. Nothing here opens a device: only directories, links and
// sysfs attribute files are read.
#include "PortList.h"

#include <fcntl.h>
#include <fnmatch.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <utility>

#include "Sys.h"
#include "tervane/BlockSerial.h"

namespace tervane {
namespace {

namespace fs = std::filesystem;

// Entry names of directory that look like serial devices, grouped by pattern, each group in directory order.
std::vector<std::string> SerialDeviceNames(const std::string& directory) {
    std::vector<std::string> names;
    // A directory that cannot be read lists nothing.
    if (sys::calls().listDirectory(directory.c_str(), names) == -1) return {};
    std::vector<std::string> found;
    for (const char* pattern : {"ttyS*", "ttyUSB*", "ttyAM*", "ttyACM*"}) {
        for (const std::string& name : names) {
            if (fnmatch(pattern, name.c_str(), 0) == 0) found.push_back(name);
        }
    }
    return found;
}

std::string Parent(const std::string& path) { return fs::path(path).parent_path().string(); }
std::string LastName(const std::string& path) { return fs::path(path).filename().string(); }

// Where target, read from the link at path, leads: a normal path without "." and "..", nor a trailing "/"
// (a target ending in ".." names a folder all the same).
std::string Resolve(const std::string& path, const std::string& target) {
    fs::path resolved = (fs::path(path).parent_path() / target).lexically_normal();
    if (!resolved.has_filename()) resolved = resolved.parent_path();
    return resolved.string();
}

// Where the link at path leads, without "." and ".."; empty when path is no link. The links of sysfs are
// relative and pass through real folders only, so resolving by name is exact.
std::string FollowLink(const std::string& path) {
    std::string target;
    if (sys::calls().readLink(path.c_str(), target) == -1) return {};
    return Resolve(path, target);
}

// As FollowLink, for a link under devRoot: an absolute target in /dev is taken inside devRoot.
std::string FollowDevLink(const std::string& devRoot, const std::string& path) {
    std::string target;
    if (sys::calls().readLink(path.c_str(), target) == -1) return {};
    if (target.starts_with("/dev/")) target = devRoot + target.substr(4);
    return Resolve(path, target);
}

// The text of a sysfs attribute, or empty when it cannot be read.
std::string ReadAttribute(const std::string& path) {
    std::string text;
    tervane::ReadAttribute(path, text);
    return text;
}

std::vector<std::pair<std::string, std::string>> ReadStableNames(const std::string& devRoot,
                                                                 const std::string& folder) {
    std::vector<std::string> names;
    if (sys::calls().listDirectory(folder.c_str(), names) == -1) return {};
    std::sort(names.begin(), names.end());
    std::vector<std::pair<std::string, std::string>> links;
    for (const std::string& name : names) {
        if (name == "." || name == "..") continue;
        std::string link = folder + '/' + name;
        std::string target = FollowDevLink(devRoot, link);
        if (!target.empty()) links.emplace_back(std::move(link), std::move(target));
    }
    return links;
}

// Fills what sysfs tells about the tty called name: driver, bus, USB details and the UART type.
void ReadSysfs(const std::string& sysRoot, const std::string& name, TSerialPortDetails& port) {
    const std::string ttyDir = FollowLink(sysRoot + "/class/tty/" + name);
    if (ttyDir.empty()) return;  // the kernel has no such tty
    // Only serial-core ports have a type; 0 is "no UART".
    port.Placeholder = ReadAttribute(ttyDir + "/type") == "0";
    std::string device = FollowLink(ttyDir + "/device");
    if (device.empty()) {
        port.Bus = "virtual";
        return;
    }
    std::string bus = LastName(FollowLink(device + "/subsystem"));
    // Newer kernels put a port and a controller device of their own serial-base bus between a serial-core
    // tty and its hardware. The walk stops at the sysfs root whatever a tree holds.
    while (bus == "serial-base" && device.size() > sysRoot.size()) {
        device = Parent(device);
        bus = LastName(FollowLink(device + "/subsystem"));
    }
    // A usb-serial port hangs under its USB interface; the device of a cdc_acm tty is the interface itself.
    const std::string usbInterface = bus == "usb-serial" ? Parent(device) : bus == "usb" ? device : "";
    if (usbInterface.empty()) {
        port.Bus = bus;
        port.Driver = LastName(FollowLink(device + "/driver"));
        return;
    }
    port.Bus = "usb";
    // The interface's driver bears the module's name (ch341); a usb-serial port's own driver is its port
    // type (ch341-uart).
    port.Driver = LastName(FollowLink(usbInterface + "/driver"));
    port.Interface = ReadAttribute(usbInterface + "/bInterfaceNumber");
    port.InterfaceName = ReadAttribute(usbInterface + "/interface");
    // An interface is named LOCATION:CONFIGURATION.INTERFACE, within its USB device named LOCATION.
    const std::string interfaceName = LastName(usbInterface);
    const size_t colon = interfaceName.find(':');
    if (colon != std::string::npos) port.Location = interfaceName.substr(0, colon);
    const std::string usbDevice = Parent(usbInterface);
    port.VendorId = ReadAttribute(usbDevice + "/idVendor");
    port.ProductId = ReadAttribute(usbDevice + "/idProduct");
    port.Manufacturer = ReadAttribute(usbDevice + "/manufacturer");
    port.Product = ReadAttribute(usbDevice + "/product");
    port.SerialNumber = ReadAttribute(usbDevice + "/serial");
}

// The length of the character at the front of text when it is printable: 1
// for printable ASCII, 2 to 4 for a well-formed UTF-8 sequence other than a
// C1 control. 0 for a control byte or a byte that begins no well-formed
// sequence (overlong, surrogate, beyond U+10FFFF, cut short), which some
// terminals would act on.
size_t PrintableLength(std::string_view text) {
    auto byte = [&text](size_t i) { return i < text.size() ? static_cast<uint8_t>(text[i]) : 0; };
    const uint8_t lead = byte(0);
    if (lead >= 0x20 && lead < 0x7f) return 1;
    size_t length = 0;
    uint8_t low = 0x80;
    uint8_t high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) length = 2;
    if (lead >= 0xe0 && lead <= 0xef) length = 3;
    if (lead >= 0xf0 && lead <= 0xf4) length = 4;
    if (lead == 0xc2) low = 0xa0;   // C2 80 to C2 9F are the C1 controls
    if (lead == 0xe0) low = 0xa0;   // overlong below U+0800
    if (lead == 0xed) high = 0x9f;  // surrogates
    if (lead == 0xf0) low = 0x90;   // overlong below U+10000
    if (lead == 0xf4) high = 0x8f;  // beyond U+10FFFF
    if (length == 0 || byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
    return length;
}

// value as it is when it has no blanks, quotes, backslashes or bytes that are not printable, else in
// quotes with those escaped.
std::string Quoted(const std::string& value) {
    // A USB device names itself: its strings must not steer the terminal that shows them.
    std::string text;
    bool plain = !value.empty();
    for (size_t at = 0; at < value.size();) {
        const size_t length = PrintableLength(std::string_view(value).substr(at));
        if (length == 0) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<uint8_t>(value[at]));
            text += escaped;
            plain = false;
            ++at;
            continue;
        }
        const char c = value[at];
        if (c == '"' || c == '\\') {
            text += '\\';
            plain = false;
        } else if (c == ' ') {
            plain = false;
        }
        text.append(value, at, length);
        at += length;
    }
    return plain ? text : '"' + text + '"';
}

}  // namespace

int ReadAttribute(const std::string& path, std::string& text) {
    // An attribute is a plain file: a last link is never followed and nothing is waited for.
    sys::UniqueFd fd(sys::calls().open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0));
    if (fd.get() == -1) return errno;
    // The kernel hands out an attribute, at most a page, in one read.
    char buffer[4096];
    const ssize_t length = sys::RetryOnSignal([&] { return sys::calls().read(fd.get(), buffer, sizeof buffer); });
    if (length == -1) return errno;
    text.assign(buffer, static_cast<size_t>(length));
    text.erase(text.find_last_not_of(" \t\n") + 1);
    text.erase(0, text.find_first_not_of(" \t"));
    return 0;
}

std::string ListSerialPorts(const std::string& directory) {
    std::string result;
    for (const std::string& name : SerialDeviceNames(directory)) {
        if (!result.empty()) result += ',';
        result += directory + '/' + name;
    }
    return result;
}

std::string ListSerialPorts() { return ListSerialPorts("/dev"); }

std::vector<TSerialPortDetails> ListSerialPortDetails(const std::string& devRoot, const std::string& sysRoot) {
    const auto byId = ReadStableNames(devRoot, devRoot + "/serial/by-id");
    const auto byPath = ReadStableNames(devRoot, devRoot + "/serial/by-path");
    std::vector<TSerialPortDetails> ports;
    for (const std::string& name : SerialDeviceNames(devRoot)) {
        TSerialPortDetails& port = ports.emplace_back();
        port.Path = devRoot + '/' + name;
        // The entry may be a link of its own (a pty published as /dev/ttyUSB0); a few hops end any loop.
        std::string node = port.Path;
        for (int hop = 0; hop < 8; ++hop) {
            std::string next = FollowDevLink(devRoot, node);
            if (next.empty()) break;
            node = std::move(next);
        }
        if (Parent(node) == devRoot + "/pts") {
            port.Bus = "virtual";
            port.Driver = "pty";
        } else {
            ReadSysfs(sysRoot, LastName(node), port);
        }
        for (const auto& [link, target] : byId) {
            if (target == port.Path || target == node) port.ById.push_back(link);
        }
        for (const auto& [link, target] : byPath) {
            if (target == port.Path || target == node) port.ByPath.push_back(link);
        }
    }
    return ports;
}

std::vector<TSerialPortDetails> ListSerialPortDetails() { return ListSerialPortDetails("/dev", "/sys"); }

std::string DescribeSerialPort(const TSerialPortDetails& port) {
    std::string text = Quoted(port.Path);
    auto add = [&text](const char* key, const std::string& value) {
        if (!value.empty()) text += std::string(" ") + key + '=' + Quoted(value);
    };
    add("bus", port.Bus);
    add("driver", port.Driver);
    if (!port.VendorId.empty() || !port.ProductId.empty()) add("id", port.VendorId + ':' + port.ProductId);
    add("manufacturer", port.Manufacturer);
    add("product", port.Product);
    add("serial", port.SerialNumber);
    add("interface", port.Interface);
    add("interface-name", port.InterfaceName);
    add("location", port.Location);
    for (const std::string& link : port.ById) add("by-id", link);
    for (const std::string& link : port.ByPath) add("by-path", link);
    if (port.Placeholder) text += " placeholder";
    return text;
}

}  // namespace tervane
