// The device listing's cost on a laid-out machine: 32 placeholder ttyS ports
// (the serial8250 default on a PC) and four USB adapters with their stable
// names. tools/measure-port-details shows the tree as /sys and /dev in a
// private mount namespace and runs the other two modes there.
//
//   tervane-bench-port-details --lay-out ROOT [--kernel-6.1]
//       builds the tree in ROOT (an empty folder); with --kernel-6.1 the ttyS
//       ports hang straight under serial8250, as before the serial-base bus
//   tervane-bench-port-details --list-once      one listing after a getppid() call that marks its start
//   tervane-bench-port-details --time           the seam calls of one listing, and its time (median of 200)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "SerialTree.h"
#include "Sys.h"
#include "tervane/SerialPorts.h"

using namespace tervane;

namespace {

void LayOut(const std::string& root, bool serialBase) {
    test::SerialTree tree(root);
    for (int port = 0; port < 32; ++port) {
        tree.addSerialCore("platform/serial8250", "platform", "serial8250", "ttyS" + std::to_string(port), 0,
                           serialBase, port);
    }
    test::LayOutUsbAdapters(tree);
}

void Time() {
    int opens = 0, reads = 0, links = 0, folders = 0;
    size_t devices = 0;
    {
        sys::ScopedCalls restore;
        sys::Calls real = sys::calls();
        sys::calls().open = [&](const char* path, int flags, mode_t mode) {
            ++opens;
            return real.open(path, flags, mode);
        };
        sys::calls().read = [&](int fd, void* buffer, size_t count) {
            ++reads;
            return real.read(fd, buffer, count);
        };
        sys::calls().readLink = [&](const char* path, std::string& target) {
            ++links;
            return real.readLink(path, target);
        };
        sys::calls().listDirectory = [&](const char* path, std::vector<std::string>& names) {
            ++folders;
            return real.listDirectory(path, names);
        };
        devices = ListSerialPortDetails().size();
    }
    std::vector<double> micros;
    for (int run = 0; run < 200; ++run) {
        auto start = std::chrono::steady_clock::now();
        ListSerialPortDetails();
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    std::printf(
        "Tervane: %zu devices; median %.0f us, fastest %.0f us; attribute files opened %d (read %d times), "
        "links read %d, folders listed %d\n",
        devices, micros[micros.size() / 2], micros.front(), opens, reads, links, folders);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--lay-out" && (argc == 3 || (argc == 4 && std::string(argv[3]) == "--kernel-6.1"))) {
        LayOut(argv[2], argc == 3);
    } else if (mode == "--list-once" && argc == 2) {
        getppid();
        ListSerialPortDetails();
    } else if (mode == "--time" && argc == 2) {
        Time();
    } else {
        std::fprintf(stderr,
                     "usage: tervane-bench-port-details --lay-out ROOT [--kernel-6.1] | --list-once | --time\n");
        return 2;
    }
}
