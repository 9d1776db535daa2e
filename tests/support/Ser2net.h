// Debian's ser2net serving a pty slave over the network, for the tests of
// network ports: a configuration of its own in a private directory, loopback
// addresses only, never the machine's configuration (which may name the
// machine's own serial ports).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TempDir.h"

namespace tervane::test {

class Ser2net {
public:
    // Why the tests of the real server cannot run here, or "" when they can.
    static std::string Missing();
    // Whether ::1 can be listened on.
    static bool HasIpv6Loopback();

    // Serves device (a pty slave; the test keeps the master) on free ports:
    // telnet with RFC 2217 and plain TCP, each on 127.0.0.1 and, when it
    // exists, on ::1. Returns once every port accepts; throws when the server
    // cannot be started. With traceCalls, the requests the server makes of
    // the device are recorded by strace for callCount.
    explicit Ser2net(const std::string& device, bool traceCalls = false);
    ~Ser2net();
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;

    // "rfc2217://127.0.0.1:PORT", "socket://[::1]:PORT" and so on.
    std::string url(const std::string& scheme, bool ipv6 = false) const;
    bool traced() const { return tracer_ != nullptr; }
    // How many of the server's device requests so far are name (TIOCSBRK,
    // TCFLSH, TIOCMGET ...), as strace shows them.
    size_t callCount(const std::string& name) const;
    // The last of those calls, "" when there was none.
    std::string lastCall(const std::string& name) const;
    // Waits up to timeoutMs until callCount(name) exceeds count; the count then.
    size_t awaitCallCount(const std::string& name, size_t count, int timeoutMs = 5000) const;
    // Kills the server without a word to its clients, as a machine that vanishes.
    void kill();

private:
    // Starts the server on free ports: whether it listens on each of them.
    bool start(const std::string& device, bool ipv6);
    // The server's calls of that name so far, as strace shows them.
    std::vector<std::string> calls(const std::string& name) const;
    int port(const std::string& scheme, bool ipv6) const;

    TempDir dir_;
    // RFC 2217 and plain TCP on IPv4, then on IPv6 (0 when there is none).
    int ports_[4] = {};
    std::unique_ptr<ChildProcess> server_;
    std::unique_ptr<ChildProcess> tracer_;
};

}  // namespace tervane::test
