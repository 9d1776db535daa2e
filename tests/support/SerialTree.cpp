/*
 * Builds a fake sysfs and /dev on disk, one device at a time. Each public add method lays down
 * folders, attribute files and links. The private helpers share the work: usbInterface creates the
 * chain of hub folders and the interface folder, bind gives a device folder its subsystem and
 * driver links, and addTty publishes a tty under its device, in sys/class/tty and as an empty node
 * in dev. Because link skips a path that is already a link, devices behind the same hub or on the
 * same bus can be added in any order. addDeviceNumber reads the class link, so addTty must have
 * run for that tty first.
 */
#include "SerialTree.h"

#include "Files.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace tervane::test {
namespace {

namespace fs = std::filesystem;

// Two lowercase hex digits, zero-padded, as the kernel writes bInterfaceNumber: 1 gives "01", 10
// gives "0a".
std::string Hex2(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02x", value);
    return text;
}

}  // namespace

// Both roots exist from the start, so addDevLink and addStableName can create links straight under
// dev, and addTty can link each tty into sys/class/tty.
SerialTree::SerialTree(const std::string& root) : sys_(root + "/sys"), dev_(root + "/dev") {
    fs::create_directories(sys_ + "/class/tty");
    fs::create_directories(dev_);
}

// The parent folders are created first, so a caller can name a file at any depth in the tree.
void SerialTree::writeFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    test::WriteFile(path, text);
}

void SerialTree::link(const std::string& link, const std::string& target) {
    fs::create_directories(fs::path(link).parent_path());
    // With the error_code overload, a path that does not exist yet reads as "not a link" instead
    // of throwing.
    std::error_code error;
    if (fs::is_symlink(fs::symlink_status(link, error))) return;  // shared devices are bound once
    // As the kernel writes them: up to a common folder, then down by name ("../../../ttyUSB0", never "../..").
    const fs::path to(target);
    // For example, linking sys/class/tty/ttyS0 to sys/devices/platform/serial8250/tty/ttyS0 gives
    // "../../devices/platform/serial8250/tty" plus "ttyS0".
    fs::create_symlink(to.parent_path().lexically_relative(fs::path(link).parent_path()) / to.filename(), link);
}

// The driver folder is created under the bus so that both links resolve; link also creates folder
// itself as the parent of the links.
void SerialTree::bind(const std::string& folder, const std::string& bus, const std::string& driver) {
    const std::string busFolder = sys_ + "/bus/" + bus;
    fs::create_directories(busFolder + "/drivers/" + driver);
    link(folder + "/subsystem", busFolder);
    link(folder + "/driver", busFolder + "/drivers/" + driver);
}

// An empty type writes no type file: usb-serial and cdc_acm ttys pass "", while serial-core ttys
// pass the UART type number. The tty becomes reachable from its device, from sys/class/tty and as
// an empty file in dev.
void SerialTree::addTty(const std::string& device, const std::string& tty, const std::string& type) {
    const std::string ttyFolder = device + "/tty/" + tty;
    writeFile(ttyFolder + "/uevent", "DEVNAME=" + tty + "\n");
    if (!type.empty()) writeFile(ttyFolder + "/type", type + "\n");
    link(ttyFolder + "/device", device);
    link(ttyFolder + "/subsystem", sys_ + "/class/tty");
    link(sys_ + "/class/tty/" + tty, ttyFolder);
    writeFile(dev_ + "/" + tty, "");
}

std::string SerialTree::usbInterface(const UsbDevice& usb, int interface, const std::string& driver) {
    // Every hub on the way has a folder of its own: 1-1.4 lies in 1-1, which lies in the root hub usb1.
    const size_t dash = usb.location.find('-');
    // For "1-1.4", dash is 1 and bus is "1". The loop first finds the dot at 3 and appends "1-1".
    // Then find returns npos and it appends the whole "1-1.4", giving usb1/1-1/1-1.4. The root hub
    // folder usbN is only created as a parent and is never bound.
    const std::string bus = usb.location.substr(0, dash);
    std::string folder = sys_ + "/devices/pci0000:00/0000:00:14.0/usb" + bus;
    for (size_t end = usb.location.find('.', dash);; end = usb.location.find('.', end + 1)) {
        folder += "/" + usb.location.substr(0, end);
        bind(folder, "usb", "usb");
        if (end == std::string::npos) break;
    }
    const std::string device = folder;
    writeFile(device + "/idVendor", usb.vendorId + "\n");
    writeFile(device + "/idProduct", usb.productId + "\n");
    writeFile(device + "/busnum", bus + "\n");
    // The part after the dash: "1.4" for 1-1.4, "2" for 1-2.
    writeFile(device + "/devpath", usb.location.substr(dash + 1) + "\n");
    char interfaces[8];
    // Right-aligned to two columns: one interface is written as " 1".
    std::snprintf(interfaces, sizeof interfaces, "%2d\n", usb.interfaces);
    writeFile(device + "/bNumInterfaces", interfaces);
    if (!usb.manufacturer.empty()) writeFile(device + "/manufacturer", usb.manufacturer + "\n");
    if (!usb.product.empty()) writeFile(device + "/product", usb.product + "\n");
    if (!usb.serial.empty()) writeFile(device + "/serial", usb.serial + "\n");
    // Configuration 1 is assumed: interface 0 of 1-1.4 is the folder 1-1.4:1.0.
    const std::string interfaceFolder = device + "/" + usb.location + ":1." + std::to_string(interface);
    writeFile(interfaceFolder + "/bInterfaceNumber", Hex2(interface) + "\n");
    bind(interfaceFolder, "usb", driver);
    return interfaceFolder;
}

void SerialTree::addUsbSerial(const UsbDevice& usb, int interface, const std::string& usbDriver,
                              const std::string& portDriver, const std::string& tty) {
    const std::string port = usbInterface(usb, interface, usbDriver) + "/" + tty;
    writeFile(port + "/port_number", "0\n");
    // Only ftdi_sio ports get a latency_timer, at 16 ms.
    if (portDriver == "ftdi_sio") writeFile(port + "/latency_timer", "16\n");
    bind(port, "usb-serial", portDriver);
    addTty(port, tty, "");
}

void SerialTree::addAcm(const UsbDevice& usb, int interface, const std::string& tty, const std::string& interfaceName) {
    const std::string control = usbInterface(usb, interface, "cdc_acm");
    if (!interfaceName.empty()) writeFile(control + "/interface", interfaceName + "\n");
    // The data interface beside it is bound to cdc_acm too but carries no tty.
    const std::string data =
        fs::path(control).parent_path().string() + "/" + usb.location + ":1." + std::to_string(interface + 1);
    writeFile(data + "/bInterfaceNumber", Hex2(interface + 1) + "\n");
    bind(data, "usb", "cdc_acm");
    addTty(control, tty, "");
}

void SerialTree::addSerialCore(const std::string& hardware, const std::string& bus, const std::string& driver,
                               const std::string& tty, int type, bool serialBase, int port) {
    const std::string device = sys_ + "/devices/" + hardware;
    bind(device, bus, driver);
    if (!serialBase) {
        addTty(device, tty, std::to_string(type));
        return;
    }
    // For hardware "platform/serial8250" and port 1, the controller is serial8250/serial8250:0 and
    // the port is serial8250:0/serial8250:0.1.
    const std::string name = fs::path(device).filename().string();
    const std::string controller = device + "/" + name + ":0";
    const std::string portDevice = controller + "/" + name + ":0." + std::to_string(port);
    bind(controller, "serial-base", "ctrl");
    bind(portDevice, "serial-base", "port");
    addTty(portDevice, tty, std::to_string(type));
}

void SerialTree::addDeviceNumber(const std::string& tty, const std::string& number) {
    const fs::path classLink = sys_ + "/class/tty/" + tty;
    // The class link is relative, so it is resolved against sys/class/tty and normalized; link
    // then makes it relative again from sys/dev/char. For "188:0" the result is
    // ../../devices/…/tty/ttyUSB0. read_symlink throws if addTty has not created the class link.
    link(sys_ + "/dev/char/" + number, (classLink.parent_path() / fs::read_symlink(classLink)).lexically_normal());
}

void SerialTree::addPty(const std::string& name, int number) {
    const std::string pts = "/dev/pts/" + std::to_string(number);
    // Unlike the /dev/pts target, this empty file lies inside the tree. create_symlink throws if
    // name already exists in dev, since nothing here skips existing links.
    writeFile(dev_ + "/pts/" + std::to_string(number), "");
    // Published with the absolute name ptsname() gives, as the virtual device does.
    fs::create_symlink(pts, dev_ + "/" + name);
}

void SerialTree::addDevLink(const std::string& name, const std::string& target) {
    // target is used as given, not made relative, and an existing name makes create_symlink throw.
    fs::create_symlink(target, dev_ + "/" + name);
}

void SerialTree::addNode(const std::string& name) { writeFile(dev_ + "/" + name, ""); }

void SerialTree::addStableName(const std::string& folder, const std::string& name, const std::string& target) {
    fs::create_directories(dev_ + "/serial/" + folder);
    // target is taken relative to dev/serial/folder, so "../../ttyUSB0" reaches dev/ttyUSB0, which
    // addTty created.
    fs::create_symlink(target, dev_ + "/serial/" + folder + "/" + name);
}

// At namespace scope, so tests can lay out this adapter on its own and refer to its strings.
const UsbDevice ft232r{"1-2", "0403", "6001", "FTDI", "FT232R USB UART", "A50285BI"};

// The CH340 and PL2303 share the hub 1-1, whose folder is bound twice; link's skip keeps the
// second bind harmless. The FT232R gets both a usb- and a usbv2- by-path link.
void LayOutUsbAdapters(SerialTree& tree) {
    const UsbDevice cp2102{"1-3", "10c4", "ea60", "Silicon Labs", "CP2102 USB to UART Bridge Controller", "0001"};
    const UsbDevice ch340{"1-1.4", "1a86", "7523", "", "USB2.0-Serial", ""};
    const UsbDevice pl2303{"1-1.3", "067b", "2303", "Prolific Technology Inc.", "USB-Serial Controller", ""};
    tree.addUsbSerial(ft232r, 0, "ftdi_sio", "ftdi_sio", "ttyUSB0");
    tree.addStableName("by-id", "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "../../ttyUSB0");
    tree.addStableName("by-path", "pci-0000:00:14.0-usb-0:2:1.0-port0", "../../ttyUSB0");
    tree.addStableName("by-path", "pci-0000:00:14.0-usbv2-0:2:1.0-port0", "../../ttyUSB0");
    tree.addUsbSerial(cp2102, 0, "cp210x", "cp210x", "ttyUSB1");
    tree.addStableName("by-id", "usb-Silicon_Labs_CP2102_USB_to_UART_Bridge_Controller_0001-if00-port0",
                       "../../ttyUSB1");
    tree.addStableName("by-path", "pci-0000:00:14.0-usb-0:3:1.0-port0", "../../ttyUSB1");
    tree.addUsbSerial(ch340, 0, "ch341", "ch341-uart", "ttyUSB2");
    tree.addStableName("by-id", "usb-1a86_USB2.0-Serial-if00-port0", "../../ttyUSB2");
    tree.addStableName("by-path", "pci-0000:00:14.0-usb-0:1.4:1.0-port0", "../../ttyUSB2");
    tree.addUsbSerial(pl2303, 0, "pl2303", "pl2303", "ttyUSB3");
    tree.addStableName("by-id", "usb-Prolific_Technology_Inc._USB-Serial_Controller-if00-port0", "../../ttyUSB3");
    tree.addStableName("by-path", "pci-0000:00:14.0-usb-0:1.3:1.0-port0", "../../ttyUSB3");
}

}  // namespace tervane::test
