// A machine's sysfs and /dev as the kernel and udev lay them out for serial
// devices, built from plain folders, files and relative links under a root
// folder (root/sys, root/dev). Device nodes are empty regular files: nothing
// here can reach real hardware.
#pragma once

#include <string>

namespace tervane::test {

// A USB device with its descriptor strings; an empty string leaves the
// attribute out, as the kernel does for a string the device lacks.
struct UsbDevice {
    std::string location;  // "1-1.4": bus 1, hub on port 1, its port 4
    std::string vendorId;  // "0403"
    std::string productId;
    std::string manufacturer;
    std::string product;
    std::string serial;
    int interfaces = 1;
};

class SerialTree {
public:
    explicit SerialTree(const std::string& root);

    const std::string& sys() const { return sys_; }
    const std::string& dev() const { return dev_; }

    // A usb-serial port (ftdi_sio, cp210x, ch341, pl2303): the tty under a port
    // device of the usb-serial bus, which hangs under the USB interface.
    void addUsbSerial(const UsbDevice& usb, int interface, const std::string& usbDriver, const std::string& portDriver,
                      const std::string& tty);
    // A cdc_acm tty: straight under its USB interface, which may have a name of its own.
    void addAcm(const UsbDevice& usb, int interface, const std::string& tty, const std::string& interfaceName = "");
    // A serial-core port (8250 and kin) of the device at hardware (under
    // sys/devices), on bus with driver, with the UART type number. With
    // serialBase the tty lies under the controller and port devices of the
    // serial-base bus (kernels from 6.5), otherwise straight under hardware.
    void addSerialCore(const std::string& hardware, const std::string& bus, const std::string& driver,
                       const std::string& tty, int type, bool serialBase, int port);
    // sys/dev/char/number ("188:0") leading to the folder of tty, as the kernel
    // names every character device by its numbers.
    void addDeviceNumber(const std::string& tty, const std::string& number);
    // /dev/name as a link to /dev/pts/number, the way a pty is published.
    void addPty(const std::string& name, int number);
    // /dev/name as a link to target, as a udev rule's SYMLINK makes it ("ttyACM0").
    void addDevLink(const std::string& name, const std::string& target);
    // A node under /dev with nothing under sys (a stale node).
    void addNode(const std::string& name);
    // dev/serial/folder/name leading to target, relative as udev makes it ("../../ttyUSB0").
    void addStableName(const std::string& folder, const std::string& name, const std::string& target);
    // Writes text to the file at path (a full path in the tree), creating its folders.
    void writeFile(const std::string& path, const std::string& text);

private:
    std::string usbInterface(const UsbDevice& usb, int interface, const std::string& driver);
    void addTty(const std::string& device, const std::string& tty, const std::string& type);
    void bind(const std::string& folder, const std::string& bus, const std::string& driver);
    void link(const std::string& link, const std::string& target);

    std::string sys_;
    std::string dev_;
};

// An FT232R adapter as it comes: FTDI's ids and strings, at USB port 1-2. As
// every ftdi_sio port, its port folder has latency_timer, at 16 ms.
extern const UsbDevice ft232r;

// Four USB adapters with their by-id and by-path links: an FT232R (ttyUSB0)
// at 1-2, a CP2102 (ttyUSB1) at 1-3, a CH340 (ttyUSB2) at 1-1.4 and a PL2303
// (ttyUSB3) at 1-1.3, both behind a hub; those two have no serial number and
// the CH340 names no maker.
void LayOutUsbAdapters(SerialTree& tree);

}  // namespace tervane::test
