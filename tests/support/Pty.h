// A pseudo-terminal pair for tests: the library opens the slave by its path,
// the test plays the peer on the master.
#pragma once

#include <string>

#include "Sys.h"

namespace tervane::test {

// Its descriptors close through the system-call seam: declared before a
// test's sys::ScopedCalls guard, it closes after the guard put the real calls back.
class Pty {
public:
    Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int master() const { return master_.get(); }
    const std::string& slavePath() const { return slavePath_; }

    // Peer side: writes all bytes to the master.
    void send(const std::string& bytes);
    // Peer side: reads what arrives on the master until count bytes are in or
    // timeoutMs passes without a byte.
    std::string receive(size_t count, int timeoutMs = 2000);
    // Closes the master: the slave is hung up, as when an adapter is pulled.
    void hangUp();

private:
    sys::UniqueFd master_;
    std::string slavePath_;
    // Held open so that the slave keeps its settings while the library opens and closes it.
    sys::UniqueFd slave_;
};

// The error a pty gives an RS-485 request: ENOTTY, or ENOSYS where the system
// does not know the request at all (qemu-arm's user mode).
int Rs485RequestError();

}  // namespace tervane::test
