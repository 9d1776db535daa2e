// What each serial device is, read from sysfs and /dev without opening it.
//
// ListSerialPortDetails lists the devices ListSerialPorts names, in the same
// order, each with what the kernel tells about it: the driver, the bus, for a
// USB adapter its ids, strings and place, the stable names udev gives it, and
// whether a serial-core port has a UART at all. Only directory entries,
// symbolic links and sysfs attribute files are read; no device is opened.
#pragma once

#include <string>
#include <vector>

#include "tervane/Api.h"

namespace tervane {

// One serial device. Every text is empty when the kernel does not tell it or
// it cannot be read; an unreadable attribute never fails the whole list.
struct TSerialPortDetails {
    std::string Path{};    // the entry under /dev, "/dev/ttyUSB0"
    std::string Driver{};  // the kernel driver: "ftdi_sio", "cp210x", "ch341", "cdc_acm", "serial8250", "pty"
    // The bus the device hangs on, as the kernel names it: "usb", "pci",
    // "platform", "pnp", "amba", or "virtual" for a tty without hardware.
    std::string Bus{};
    // USB only: the ids and strings of the USB device, as four hex digits and texts.
    std::string VendorId{};   // "0403"
    std::string ProductId{};  // "6001"
    std::string Manufacturer{};
    std::string Product{};
    std::string SerialNumber{};
    std::string Interface{};      // the interface number, two hex digits: "00"
    std::string InterfaceName{};  // the interface's own string, which few devices have: "Enhanced COM Port"
    std::string Location{};       // bus and port path of the USB device: "1-1.4" (bus 1, hub port 1, its port 4)
    // The links under /dev/serial/by-id and /dev/serial/by-path that lead to
    // the device, as full paths, sorted.
    std::vector<std::string> ById{};
    std::vector<std::string> ByPath{};
    // A serial-core port (ttyS and the like) whose UART type is 0: the kernel
    // keeps the port, but no UART answered there.
    bool Placeholder = false;
};

// The serial devices under /dev (the entries ListSerialPorts lists) with what
// sysfs tells about each.
TERVANE_API std::vector<TSerialPortDetails> ListSerialPortDetails();

// One line telling everything known about port: its path, then key=value
// pairs for the fields that are not empty, "placeholder" for a port without a
// UART. A value with blanks, quotes, backslashes, control characters (C0,
// DEL, C1) or bytes that are not well-formed UTF-8 is quoted, those escaped
// inside as \", \\ and \xNN for each byte; other UTF-8 stays as it is. Example:
// /dev/ttyUSB0 bus=usb driver=ftdi_sio id=0403:6001 manufacturer=FTDI product="FT232R USB UART"
//   serial=A50285BI interface=00 location=1-2 by-id=/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0
//   by-path=/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0   (one line)
TERVANE_API std::string DescribeSerialPort(const TSerialPortDetails& port);

}  // namespace tervane
