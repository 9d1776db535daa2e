/*
 * Supplies the transport for a local device and picks the transport a port uses. Each operation of
 * the device transport forwards to the entry of the same name in the system-call table, so entries
 * a test swaps apply to local ports as well. DeviceTransport hands out one instance for the whole
 * process.
 */
#include "Transport.h"

#include "Sys.h"
#include "tervane/BlockSerial.h"

namespace tervane {
namespace {

class TDeviceTransport final : public TTransport {
public:
    ssize_t read(int fd, void* buffer, size_t count) override { return sys::calls().read(fd, buffer, count); }
    ssize_t write(int fd, const void* buffer, size_t count) override { return sys::calls().write(fd, buffer, count); }
    int inputPending(int fd, int* count) override { return sys::calls().inputPending(fd, count); }
    // fds already holds the port's descriptor, so the first argument is not needed here.
    int poll(int, pollfd* fds, nfds_t count, int timeoutMs) override {
        return sys::calls().poll(fds, count, timeoutMs);
    }
    int getAttributes(int fd, TTermios* attributes) override { return sys::calls().getAttributes(fd, attributes); }
    int setAttributes(int fd, const TTermios* attributes) override {
        return sys::calls().setAttributes(fd, attributes);
    }
    int getExactAttributes(int fd, TTermios* attributes) override {
        return sys::calls().getExactAttributes(fd, attributes);
    }
    int setExactAttributes(int fd, const TTermios* attributes) override {
        return sys::calls().setExactAttributes(fd, attributes);
    }
    int getModemLines(int fd, int* lines) override { return sys::calls().getModemLines(fd, lines); }
    int setModemLines(int fd, const int* lines) override { return sys::calls().setModemLines(fd, lines); }
    int breakOrDrain(int fd, int argument) override { return sys::calls().breakOrDrain(fd, argument); }
    int flush(int fd, int queues) override { return sys::calls().flush(fd, queues); }
    // The local device has nothing to undo before its descriptor is closed.
    void release(int) override {}
};

}  // namespace

TTransport& DeviceTransport() {
    // The instance holds no state, so every port can share it.
    static TDeviceTransport device;
    return device;
}

// A port without a transport of its own talks to the local device.
TTransport& TBlockSerial::Link() { return transport_ ? *transport_ : DeviceTransport(); }

}  // namespace tervane
