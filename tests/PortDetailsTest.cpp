// What each serial device is, from sysfs and /dev trees laid out as real
// machines have them. Every open goes through the seam, which refuses and
// records any path outside the sysfs tree: no device node is ever opened.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <sstream>
#include <vector>

#include "PortList.h"
#include "SerialTree.h"
#include "Sys.h"
#include "TempDir.h"
#include "tervane/BlockSerial.h"
#include "tervane/SerialPorts.h"

namespace tervane {
namespace {

using test::ft232r;
using test::SerialTree;
using test::UsbDevice;

// Every field, so that a failure shows the whole record.
std::string Fields(const TSerialPortDetails& port) {
    // Every field goes into one labelled line in a fixed order, so a failing EXPECT_EQ of two such
    // strings shows both whole records side by side, not just the field that differs. An empty
    // field still shows as its label followed by nothing.
    std::ostringstream text;
    // Each link is appended after a space. With an empty vector nothing is added, so " | by-id |
    // by-path" marks a port without links.
    auto list = [&text](const std::vector<std::string>& links) {
        for (const std::string& link : links) text << ' ' << link;
    };
    text << port.Path << " | bus " << port.Bus << " | driver " << port.Driver << " | id " << port.VendorId << ':'
         << port.ProductId << " | manufacturer " << port.Manufacturer << " | product " << port.Product << " | serial "
         << port.SerialNumber << " | interface " << port.Interface << " " << port.InterfaceName << " | location "
         << port.Location << " | by-id";
    list(port.ById);
    text << " | by-path";
    list(port.ByPath);
    // Placeholder is a bool streamed without boolalpha, so it shows as 1 or 0.
    text << " | placeholder " << port.Placeholder;
    return text.str();
}

// Opens only below sysRoot; anything else is refused with EACCES and kept in refused.
void GuardOpens(const std::string& sysRoot, std::vector<std::string>& opened, std::vector<std::string>& refused) {
    // The open in place before the guard is captured by value, so the wrapper forwards to it and
    // not to itself.
    auto real = sys::calls().open;
    // sysRoot is copied into the wrapper, while opened and refused are held by reference. The
    // caller's vectors therefore fill up as the listing runs.
    sys::calls().open = [=, &opened, &refused](const char* path, int flags, mode_t mode) {
        // The appended slash makes this a directory match. With sysRoot "/sys",
        // "/sys/class/tty/ttyS0" passes, but "/sysfoo" and "/dev/ttyS0" are refused.
        if (!std::string(path).starts_with(sysRoot + "/")) {
            refused.emplace_back(path);
            // The wrapper fails like open(2) with EACCES, so the code under test meets a plain
            // permission error instead of reaching the file.
            errno = EACCES;
            return -1;
        }
        opened.emplace_back(path);
        return real(path, flags, mode);
    };
}

// Both ttys of the two-port machine below hang off this one device. Their expected records share
// ids, strings, serial and location "3-1" and differ only in interface.
const UsbDevice pico{"3-1", "2e8a", "000a", "Raspberry Pi", "Pico", "E660583883557A2F", 4};

// The records of LayOutUsbAdapters, paths relative to /dev.
std::vector<TSerialPortDetails> UsbAdapters() {
    // Fields not named stay empty. The third and fourth records carry no SerialNumber and the
    // third no Manufacturer, so the listing must leave them empty, not fill them in.
    return {
        {.Path = "ttyUSB0",
         .Driver = "ftdi_sio",
         .Bus = "usb",
         .VendorId = "0403",
         .ProductId = "6001",
         .Manufacturer = "FTDI",
         .Product = "FT232R USB UART",
         .SerialNumber = "A50285BI",
         .Interface = "00",
         .Location = "1-2",
         .ById = {"serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"},
         .ByPath = {"serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0",
                    "serial/by-path/pci-0000:00:14.0-usbv2-0:2:1.0-port0"}},
        {.Path = "ttyUSB1",
         .Driver = "cp210x",
         .Bus = "usb",
         .VendorId = "10c4",
         .ProductId = "ea60",
         .Manufacturer = "Silicon Labs",
         .Product = "CP2102 USB to UART Bridge Controller",
         .SerialNumber = "0001",
         .Interface = "00",
         .Location = "1-3",
         .ById = {"serial/by-id/usb-Silicon_Labs_CP2102_USB_to_UART_Bridge_Controller_0001-if00-port0"},
         .ByPath = {"serial/by-path/pci-0000:00:14.0-usb-0:3:1.0-port0"}},
        // The driver is the USB module (ch341), not its usb-serial port type (ch341-uart).
        {.Path = "ttyUSB2",
         .Driver = "ch341",
         .Bus = "usb",
         .VendorId = "1a86",
         .ProductId = "7523",
         .Product = "USB2.0-Serial",
         .Interface = "00",
         .Location = "1-1.4",
         .ById = {"serial/by-id/usb-1a86_USB2.0-Serial-if00-port0"},
         .ByPath = {"serial/by-path/pci-0000:00:14.0-usb-0:1.4:1.0-port0"}},
        {.Path = "ttyUSB3",
         .Driver = "pl2303",
         .Bus = "usb",
         .VendorId = "067b",
         .ProductId = "2303",
         .Manufacturer = "Prolific Technology Inc.",
         .Product = "USB-Serial Controller",
         .Interface = "00",
         .Location = "1-1.3",
         .ById = {"serial/by-id/usb-Prolific_Technology_Inc._USB-Serial_Controller-if00-port0"},
         .ByPath = {"serial/by-path/pci-0000:00:14.0-usb-0:1.3:1.0-port0"}},
    };
}

// name feeds SCOPED_TRACE, and layOut builds the fake sysfs and /dev tree. The ports may be in any
// order, since the test sorts both sides by Path.
struct Machine {
    const char* name;
    std::function<void(SerialTree&)> layOut;
    std::vector<TSerialPortDetails> ports;  // paths relative to /dev
};

// Records that follow a loop are appended after a machine is constructed, either to the local or
// to machines.back().
std::vector<Machine> Machines() {
    std::vector<Machine> machines;

    // Kernel 6.5 or later: serial-core ttys hang under serial-base port and controller devices.
    Machine laptop{"laptop with four USB adapters, a by-id link left behind and four legacy ports",
                   [](SerialTree& tree) {
                       // The flag passed as true here is false on the kernel 6.1 machines further
                       // down, which is the only difference between the two layouts shown.
                       for (int port = 0; port < 4; ++port) {
                           tree.addSerialCore("platform/serial8250", "platform", "serial8250",
                                              "ttyS" + std::to_string(port), 0, true, port);
                       }
                       LayOutUsbAdapters(tree);
                       // An adapter pulled out while udev was away: its links lead nowhere.
                       tree.addStableName("by-id", "usb-FTDI_FT232R_USB_UART_A9XKGONE-if00-port0", "../../ttyUSB7");
                       tree.addStableName("by-path", "pci-0000:00:14.0-usb-0:4:1.0-port0", "../../ttyUSB7");
                   },
                   UsbAdapters()};
    // The legacy ports are expected as placeholders that know only their driver and bus.
    for (int port = 0; port < 4; ++port) {
        laptop.ports.push_back(
            {.Path = "ttyS" + std::to_string(port), .Driver = "serial8250", .Bus = "platform", .Placeholder = true});
    }
    machines.push_back(laptop);

    // Three copies of one adapter differ only in serial and hub position. Each gets a by-id link
    // but no by-path link, so their expected ByPath stays empty.
    machines.push_back({"three identical FT232R adapters on a hub, told apart by serial number and place",
                        [](SerialTree& tree) {
                            const char* serials[] = {"A50285BI", "A50285BJ", "AB0LM4QX"};
                            for (int i = 0; i < 3; ++i) {
                                // The shared ft232r value is copied, so the change of location and
                                // serial stays within this round.
                                UsbDevice adapter = ft232r;
                                adapter.location = "1-1." + std::to_string(i + 1);
                                adapter.serial = serials[i];
                                const std::string tty = "ttyUSB" + std::to_string(i);
                                tree.addUsbSerial(adapter, 0, "ftdi_sio", "ftdi_sio", tty);
                                tree.addStableName("by-id",
                                                   "usb-FTDI_FT232R_USB_UART_" + adapter.serial + "-if00-port0",
                                                   "../../" + tty);
                            }
                        },
                        {}});
    // The expected records are built outside the lambda with the same serials and the same i+1.
    // For example, i = 2 gives ttyUSB2 at location "1-1.3" with the third serial, in step with
    // layOut.
    for (int i = 0; i < 3; ++i) {
        // The array is repeated here because the one inside the lambda is out of reach.
        const char* serials[] = {"A50285BI", "A50285BJ", "AB0LM4QX"};
        machines.back().ports.push_back(
            {.Path = "ttyUSB" + std::to_string(i),
             .Driver = "ftdi_sio",
             .Bus = "usb",
             .VendorId = "0403",
             .ProductId = "6001",
             .Manufacturer = "FTDI",
             .Product = "FT232R USB UART",
             .SerialNumber = serials[i],
             .Interface = "00",
             .Location = "1-1." + std::to_string(i + 1),
             .ById = {"serial/by-id/usb-FTDI_FT232R_USB_UART_" + std::string(serials[i]) + "-if00-port0"}});
    }

    // Two CDC ACM ports: control interfaces 0 and 2 carry the ttys, data interfaces 1 and 3 none. The firmware
    // names the two interfaces; a udev rule of the user's adds the alias ttyACM_pico for the first port.
    machines.push_back({"Raspberry Pi Pico with two CDC ACM ports",
                        [](SerialTree& tree) {
                            // Interfaces 0 and 2 are expected back as "00" and "02", and the names
                            // passed here become InterfaceName.
                            tree.addAcm(pico, 0, "ttyACM0", "Board CDC");
                            tree.addAcm(pico, 2, "ttyACM1", "Debug CDC");
                            tree.addStableName("by-id", "usb-Raspberry_Pi_Pico_E660583883557A2F-if00", "../../ttyACM0");
                            tree.addStableName("by-id", "usb-Raspberry_Pi_Pico_E660583883557A2F-if02", "../../ttyACM1");
                            tree.addStableName("by-path", "pci-0000:00:14.0-usb-0:1:1.0", "../../ttyACM0");
                            tree.addStableName("by-path", "pci-0000:00:14.0-usb-0:1:1.2", "../../ttyACM1");
                            // The alias is a link in /dev alone; nothing is added to sysfs for it.
                            tree.addDevLink("ttyACM_pico", "ttyACM0");
                        },
                        {{.Path = "ttyACM0",
                          .Driver = "cdc_acm",
                          .Bus = "usb",
                          .VendorId = "2e8a",
                          .ProductId = "000a",
                          .Manufacturer = "Raspberry Pi",
                          .Product = "Pico",
                          .SerialNumber = "E660583883557A2F",
                          .Interface = "00",
                          .InterfaceName = "Board CDC",
                          .Location = "3-1",
                          .ById = {"serial/by-id/usb-Raspberry_Pi_Pico_E660583883557A2F-if00"},
                          .ByPath = {"serial/by-path/pci-0000:00:14.0-usb-0:1:1.0"}},
                         {.Path = "ttyACM1",
                          .Driver = "cdc_acm",
                          .Bus = "usb",
                          .VendorId = "2e8a",
                          .ProductId = "000a",
                          .Manufacturer = "Raspberry Pi",
                          .Product = "Pico",
                          .SerialNumber = "E660583883557A2F",
                          .Interface = "02",
                          .InterfaceName = "Debug CDC",
                          .Location = "3-1",
                          .ById = {"serial/by-id/usb-Raspberry_Pi_Pico_E660583883557A2F-if02"},
                          .ByPath = {"serial/by-path/pci-0000:00:14.0-usb-0:1:1.2"}}}});

    // The alias is expected as a port of its own: a copy of ttyACM0's record with the same ids,
    // links and interface name.
    machines.back().ports.push_back(machines.back().ports.front());
    // back() is the copy just pushed, and only its Path changes. Root later prefixes it like every
    // other path.
    machines.back().ports.back().Path = "ttyACM_pico";

    // Kernel 6.5 or later. The board's UART is an ACPI (pnp) device; ttyS4 and ttyS5 are a PCI card's
    // 16550s (type 4). ttyUSB9 is a node the kernel knows nothing of.
    Machine desktop{"desktop with a board UART, a PCI card with two 16550s, placeholders and a stale node",
                    [](SerialTree& tree) {
                        // The board UART sits under a pnp device with driver "serial" and is not a
                        // placeholder, unlike the platform ttyS1 to ttyS3 set up below.
                        tree.addSerialCore("pnp0/00:00", "pnp", "serial", "ttyS0", 4, true, 0);
                        for (int port = 1; port < 4; ++port) {
                            tree.addSerialCore("platform/serial8250", "platform", "serial8250",
                                               "ttyS" + std::to_string(port), 0, true, port);
                        }
                        // Both card ports share one PCI device directory and differ only in the
                        // last argument.
                        const char* card = "pci0000:00/0000:00:1c.0/0000:05:00.0";
                        tree.addSerialCore(card, "pci", "serial", "ttyS4", 4, true, 0);
                        tree.addSerialCore(card, "pci", "serial", "ttyS5", 4, true, 1);
                        // Only a node is made. The expected ttyUSB9 record holds nothing but Path,
                        // so a /dev node the kernel does not list still shows up with every other
                        // field empty.
                        tree.addNode("ttyUSB9");
                    },
                    {{.Path = "ttyS0", .Driver = "serial", .Bus = "pnp"},
                     {.Path = "ttyS4", .Driver = "serial", .Bus = "pci"},
                     {.Path = "ttyS5", .Driver = "serial", .Bus = "pci"},
                     {.Path = "ttyUSB9"}}};
    // The placeholders are appended after the literal records; their order does not matter once
    // both sides are sorted.
    for (int port = 1; port < 4; ++port) {
        desktop.ports.push_back(
            {.Path = "ttyS" + std::to_string(port), .Driver = "serial8250", .Bus = "platform", .Placeholder = true});
    }
    machines.push_back(desktop);

    // Kernel 6.1 (Debian 12): the ttys hang straight under their hardware.
    machines.push_back({"PC on kernel 6.1, before serial-base",
                        [](SerialTree& tree) {
                            // On this older layout the platform ttyS1 is still expected as a
                            // placeholder and the pnp ttyS0 is not.
                            tree.addSerialCore("pnp0/00:05", "pnp", "serial", "ttyS0", 4, false, 0);
                            tree.addSerialCore("platform/serial8250", "platform", "serial8250", "ttyS1", 0, false, 1);
                        },
                        {{.Path = "ttyS0", .Driver = "serial", .Bus = "pnp"},
                         {.Path = "ttyS1", .Driver = "serial8250", .Bus = "platform", .Placeholder = true}}});

    machines.push_back(
        {"Raspberry Pi 4 on kernel 6.1: the mini UART and the PL011",
         [](SerialTree& tree) {
             // The expected Bus and Driver follow the arguments given here, "platform" for one and
             // "amba" for the other, and neither port is a placeholder.
             tree.addSerialCore("platform/soc/fe215040.serial", "platform", "bcm2835-aux-uart", "ttyS0", 4, false, 0);
             tree.addSerialCore("platform/soc/fe201000.serial", "amba", "uart-pl011", "ttyAMA0", 32, false, 0);
         },
         {{.Path = "ttyS0", .Driver = "bcm2835-aux-uart", .Bus = "platform"},
          {.Path = "ttyAMA0", .Driver = "uart-pl011", .Bus = "amba"}}});

    // The pty is expected with bus "virtual". The check after the listing counts that as having no
    // sysfs attributes, so no open is expected on this machine.
    machines.push_back({"a pty published as /dev/ttyUSB0, as the terminal's demo does",
                        [](SerialTree& tree) { tree.addPty("ttyUSB0", 3); },
                        {{.Path = "ttyUSB0", .Driver = "pty", .Bus = "virtual"}}});

    // With no devices, both lists are empty, the joined paths compare as empty strings, and no
    // open may happen.
    machines.push_back({"no serial devices at all", [](SerialTree&) {}, {}});
    return machines;
}

// Expected records are written relative to /dev. With dev "D", "ttyUSB0" becomes "D/ttyUSB0" and
// "serial/by-id/x" becomes "D/serial/by-id/x".
void Root(const std::string& dev, TSerialPortDetails& port) {
    port.Path = dev + "/" + port.Path;
    for (std::string& link : port.ById) link = dev + "/" + link;
    for (std::string& link : port.ByPath) link = dev + "/" + link;
}

// Only Path orders the records. Paths are distinct within each machine, so an unstable sort still
// gives one order.
void SortByPath(std::vector<TSerialPortDetails>& ports) {
    std::sort(ports.begin(), ports.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
}

TEST(ListSerialPortDetails, TellsWhatEachDeviceIsWithoutOpeningIt) {
    for (const Machine& machine : Machines()) {
        SCOPED_TRACE(machine.name);
        test::TempDir dir;
        SerialTree tree(dir.path());
        machine.layOut(tree);
        // The guard is set after layOut, so opens made while building the tree are neither
        // recorded nor refused. Only the listing's own opens count.
        sys::ScopedCalls restore;
        std::vector<std::string> opened, refused;
        GuardOpens(tree.sys(), opened, refused);

        std::vector<TSerialPortDetails> ports = ListSerialPortDetails(tree.dev(), tree.sys());

        // The same devices in the same order as the plain list.
        std::string paths;
        // The order check runs before any sorting: the details must come in the plain list's
        // order, joined with commas like it.
        for (const TSerialPortDetails& port : ports) paths += (paths.empty() ? "" : ",") + port.Path;
        EXPECT_EQ(paths, ListSerialPorts(tree.dev()));

        std::vector<TSerialPortDetails> expected = machine.ports;
        for (TSerialPortDetails& port : expected) Root(tree.dev(), port);
        SortByPath(expected);
        SortByPath(ports);
        // An ASSERT returns from the whole test, so a count mismatch also skips the machines after
        // this one, along with the loop that would index past the shorter vector.
        ASSERT_EQ(ports.size(), expected.size());
        for (size_t i = 0; i < ports.size(); ++i) EXPECT_EQ(Fields(ports[i]), Fields(expected[i]));
        // An empty refused list shows that the listing tried no path outside sysfs, so no device
        // node was opened.
        EXPECT_EQ(refused, std::vector<std::string>{});
        // The guard saw the attribute reads wherever there are any.
        const bool hasSysfs = std::any_of(expected.begin(), expected.end(),
                                          [](const auto& port) { return !port.Bus.empty() && port.Bus != "virtual"; });
        EXPECT_EQ(!opened.empty(), hasSysfs);
    }
}

// A failing attribute or link empties its field only; a tty that vanishes while listed keeps its path and
// links. An interrupted read is carried on.
TEST(ListSerialPortDetails, FailingReadsEmptyTheirFieldsOnly) {
    test::TempDir dir;
    SerialTree tree(dir.path());
    LayOutUsbAdapters(tree);
    // This is the sysfs directory of the adapter at location 1-2, the first record of UsbAdapters.
    // Its files are the ones failed below.
    const std::string ftdi = tree.sys() + "/devices/pci0000:00/0000:00:14.0/usb1/1-2";
    sys::ScopedCalls restore;
    auto realOpen = sys::calls().open;
    auto realRead = sys::calls().read;
    auto realReadLink = sys::calls().readLink;
    // The descriptors are recorded at open, so the read wrapper can fail only reads of those two
    // files.
    int manufacturerFd = -1;
    int productFd = -1;
    bool productInterrupted = false;
    sys::calls().open = [&](const char* path, int flags, mode_t mode) {
        const std::string name = path;
        // The serial attribute cannot be opened, so only SerialNumber should come back empty.
        if (name == ftdi + "/serial") {
            errno = EACCES;
            return -1;
        }
        int fd = realOpen(path, flags, mode);
        if (name == ftdi + "/manufacturer") manufacturerFd = fd;
        if (name == ftdi + "/product") productFd = fd;
        return fd;
    };
    sys::calls().read = [&](int fd, void* buffer, size_t count) -> ssize_t {
        // A single EIO on manufacturer should empty Manufacturer while the other attributes of the
        // same device are still read.
        if (fd == manufacturerFd) {
            manufacturerFd = -1;  // the number comes back for the next file
            errno = EIO;
            return -1;
        }
        // Only the first read of product fails with EINTR. Product is still expected in full, so
        // the listing must retry the read.
        if (fd == productFd && !productInterrupted) {
            productInterrupted = true;
            errno = EINTR;
            return -1;
        }
        return realRead(fd, buffer, count);
    };
    sys::calls().readLink = [&](const char* path, std::string& target) {
        const std::string name = path;
        // The interface's driver link fails with EACCES and should empty Driver only. The
        // class/tty link of ttyUSB1 fails with ENOENT, as if the tty vanished mid-listing.
        if (name == ftdi + "/1-2:1.0/driver" || name == tree.sys() + "/class/tty/ttyUSB1") {
            errno = name.ends_with("driver") ? EACCES : ENOENT;
            return -1;
        }
        return realReadLink(path, target);
    };

    std::vector<TSerialPortDetails> ports = ListSerialPortDetails(tree.dev(), tree.sys());
    SortByPath(ports);

    std::vector<TSerialPortDetails> expected = UsbAdapters();
    expected[0].Driver = "";
    expected[0].Manufacturer = "";
    expected[0].SerialNumber = "";
    // The designated initializer resets every other field, so the vanished tty keeps only its path
    // and its two link lists.
    expected[1] = {.Path = "ttyUSB1", .ById = expected[1].ById, .ByPath = expected[1].ByPath};
    for (TSerialPortDetails& port : expected) Root(tree.dev(), port);
    ASSERT_EQ(ports.size(), expected.size());
    for (size_t i = 0; i < ports.size(); ++i) EXPECT_EQ(Fields(ports[i]), Fields(expected[i]));
    // This proves the EINTR was actually met, so the full Product above comes from a retry and not
    // from a read that never failed.
    EXPECT_TRUE(productInterrupted);
}

TEST(ListSerialPortDetails, UnreadableStableNameFoldersLeaveNoLinks) {
    test::TempDir dir;
    SerialTree tree(dir.path());
    LayOutUsbAdapters(tree);
    sys::ScopedCalls restore;
    auto realList = sys::calls().listDirectory;
    sys::calls().listDirectory = [&](const char* path, std::vector<std::string>& names) {
        // Both by-id and by-path live below dev/serial/, so both listings fail together.
        if (std::string(path).starts_with(tree.dev() + "/serial/")) {
            errno = EACCES;
            return -1;
        }
        return realList(path, names);
    };
    std::vector<TSerialPortDetails> ports = ListSerialPortDetails(tree.dev(), tree.sys());
    // All four adapters are still listed, and Bus stays "usb", so only the link fields depend on
    // the stable-name folders.
    ASSERT_EQ(ports.size(), 4u);
    for (const TSerialPortDetails& port : ports) {
        EXPECT_EQ(port.ById, std::vector<std::string>{}) << port.Path;
        EXPECT_EQ(port.ByPath, std::vector<std::string>{}) << port.Path;
        EXPECT_EQ(port.Bus, "usb") << port.Path;
    }
}

// The public function reads this machine's own /sys and /dev, and opens nothing outside /sys.
TEST(ListSerialPortDetails, ReadsOnlySysfsOnThisMachine) {
    // No fixed expectation is possible on the host. The details are only checked against
    // ListSerialPorts and against any open outside /sys, and on a host without serial ports both
    // lists are empty.
    sys::ScopedCalls restore;
    std::vector<std::string> opened, refused;
    GuardOpens("/sys", opened, refused);
    std::vector<TSerialPortDetails> ports = ListSerialPortDetails();
    std::string paths;
    for (const TSerialPortDetails& port : ports) paths += (paths.empty() ? "" : ",") + port.Path;
    EXPECT_EQ(paths, ListSerialPorts());
    EXPECT_EQ(refused, std::vector<std::string>{});
}

TEST(DescribeSerialPort, OneLineWithTheKnownFields) {
    struct Case {
        const char* name;
        TSerialPortDetails port;
        std::string line;
    };
    // The cases show the line's form. Path comes first, then only the fields that are set, with
    // values quoted where they hold a space. One key is written per link, and Placeholder appears
    // as a bare word.
    const Case cases[] = {
        {"USB adapter",
         {.Path = "/dev/ttyUSB0",
          .Driver = "ftdi_sio",
          .Bus = "usb",
          .VendorId = "0403",
          .ProductId = "6001",
          .Manufacturer = "FTDI",
          .Product = "FT232R USB UART",
          .SerialNumber = "A50285BI",
          .Interface = "00",
          .Location = "1-2",
          .ById = {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"},
          .ByPath = {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0",
                     "/dev/serial/by-path/pci-0000:00:14.0-usbv2-0:2:1.0-port0"}},
         "/dev/ttyUSB0 bus=usb driver=ftdi_sio id=0403:6001 manufacturer=FTDI product=\"FT232R USB UART\" "
         "serial=A50285BI interface=00 location=1-2 "
         "by-id=/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0 "
         "by-path=/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0 "
         "by-path=/dev/serial/by-path/pci-0000:00:14.0-usbv2-0:2:1.0-port0"},
        {"placeholder",
         {.Path = "/dev/ttyS3", .Driver = "serial8250", .Bus = "platform", .Placeholder = true},
         "/dev/ttyS3 bus=platform driver=serial8250 placeholder"},
        {"nothing known", {.Path = "/dev/ttyUSB9"}, "/dev/ttyUSB9"},
        // A device's own strings cannot break the line or steer a terminal; UTF-8 stays as it is.
        {"strings a device chose",
         {.Path = "/dev/ttyACM0",
          .Manufacturer = "Fa\"b\\rik\xc3\xa4t",
          .Product = "evil\r\n\x1b[2J\x7f",
          .InterfaceName = "Board CDC"},
         "/dev/ttyACM0 manufacturer=\"Fa\\\"b\\\\rik\xc3\xa4t\" product=\"evil\\x0d\\x0a\\x1b[2J\\x7f\" "
         "interface-name=\"Board CDC\""},
        {"vendor without product id", {.Path = "/dev/ttyUSB1", .VendorId = "1a86"}, "/dev/ttyUSB1 id=1a86:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DescribeSerialPort(c.port), c.line);
    }
}

TEST(DescribeSerialPort, EscapesWhatATerminalWouldActOn) {
    struct Case {
        const char* name;
        std::string value;
        std::string shown;
    };
    // The NUL case builds its string with an explicit length of 4, since a literal alone would end
    // at the NUL and drop the bytes after it.
    const Case cases[] = {
        // An interface string that retitles the window, then a C1 CSI that colours what follows.
        {"C0 and C1 controls",
         "Kanal A\x1b]0;pwned\x07\xc2\x9b"
         "31m",
         "\"Kanal A\\x1b]0;pwned\\x07\\xc2\\x9b31m\""},
        {"first and last C1", "a\xc2\x80z\xc2\x9f", "\"a\\xc2\\x80z\\xc2\\x9f\""},
        {"NUL and DEL", std::string("a\0b\x7f", 4), "\"a\\x00b\\x7f\""},
        // Well-formed UTF-8 other than C1 stays as it is, and unquoted.
        {"two bytes", "Fabrik\xc3\xa4t\xc2\xbf", "Fabrik\xc3\xa4t\xc2\xbf"},
        {"three bytes", "\xe0\xa0\x80\xe2\x82\xac\xef\xbf\xbf", "\xe0\xa0\x80\xe2\x82\xac\xef\xbf\xbf"},
        {"four bytes", "\xf0\x90\x80\x80\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf",
         "\xf0\x90\x80\x80\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
        // Bytes that are not UTF-8 are escaped one by one; what follows them is read afresh.
        {"overlong", "\xc0\xaf\xc1\xbf\xe0\x80\xaf\xf0\x80\x80\xaf",
         "\"\\xc0\\xaf\\xc1\\xbf\\xe0\\x80\\xaf\\xf0\\x80\\x80\\xaf\""},
        {"surrogate", "\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80\xf5\x80", "\"\\xf4\\x90\\x80\\x80\\xf5\\x80\""},
        {"cut short at the end", "ok\xe2\x82", "\"ok\\xe2\\x82\""},
        {"cut short by a character", "\xf0\x9f\x98x\xc3\xa4", "\"\\xf0\\x9f\\x98x\xc3\xa4\""},
        {"lone continuation and never-used bytes", "\x80\xbf\xfe\xff", "\"\\x80\\xbf\\xfe\\xff\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only Path and Product are set, so the whole expected line is the path followed by the
        // product key.
        EXPECT_EQ(DescribeSerialPort({.Path = "/dev/ttyACM0", .Product = c.value}), "/dev/ttyACM0 product=" + c.shown);
    }
}

}  // namespace
}  // namespace tervane
