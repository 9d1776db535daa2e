// What a port's device operations reach: a local device through its
// descriptor, or a connection to a port on another machine. Every operation
// of TBlockSerial that touches the device goes through one of these, so line
// assembly, framing, pacing, the modem dialogue, the status hook and the
// error model are the same for both.
//
// Each call takes the port's descriptor (Handle) and behaves as the system
// call of the same name in the seam: -1 with errno on failure.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "tervane/Termios.h"

namespace tervane {

class TTransport {
public:
    virtual ~TTransport() = default;

    virtual ssize_t read(int fd, void* buffer, size_t count) = 0;
    virtual ssize_t write(int fd, const void* buffer, size_t count) = 0;
    // The bytes that a read can hand out at once.
    virtual int inputPending(int fd, int* count) = 0;
    // Waits as poll does; fd, one of fds, is readable only when a read can
    // hand out data or fails.
    virtual int poll(int fd, pollfd* fds, nfds_t count, int timeoutMs) = 0;
    virtual int getAttributes(int fd, TTermios* attributes) = 0;
    virtual int setAttributes(int fd, const TTermios* attributes) = 0;
    virtual int getExactAttributes(int fd, TTermios* attributes) = 0;
    virtual int setExactAttributes(int fd, const TTermios* attributes) = 0;
    virtual int getModemLines(int fd, int* lines) = 0;
    virtual int setModemLines(int fd, const int* lines) = 0;
    // A break for 0, else a drain (TCSBRK).
    virtual int breakOrDrain(int fd, int argument) = 0;
    virtual int flush(int fd, int queues) = 0;
    // Called once before the descriptor is closed by the process that opened the port.
    virtual void release(int fd) = 0;
};

// The local device: each call is the seam's call on the descriptor.
TTransport& DeviceTransport();

// The rate attributes are set to: the speed words for an exact rate, else the rate of the speed code.
int32_t RateOfAttributes(const TTermios& attributes);

}  // namespace tervane
