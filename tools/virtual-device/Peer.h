// A peer for the serial port that needs no hardware: it plays a device on the
// master side of a pseudo-terminal while a program uses the slave side.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tervane::tools {

enum class PeerMode {
    // Every line ended by CR LF comes back, CR LF included.
    Echo,
    // A modem with echo and verbose result codes. Each command ends with CR
    // (a LF after it is ignored) and is answered with its echo and CR LF,
    // then CR LF, the result code and CR LF. The result is "OK" for AT alone
    // and for the basic commands A, E, H, I, L, M, O, Q, S, V, X, Z and &...,
    // "ERROR" for anything else. A dial command ATD answers "CONNECT 115200",
    // except for the numbers 555 ("BUSY") and 000 ("NO CARRIER"); only the
    // digits of the number count, so ATDT555 and ATD 5-5-5 are busy too.
    Modem,
    // Every length-prefixed block or stream (a 4-byte length, least
    // significant byte first, then that many bytes) comes back whole once it
    // has arrived. A length of 0 or less is a frame of the length alone.
    Framing,
    // No answers: what arrives is written to standard output as it comes, and
    // what comes on standard input is sent, so a script or a person plays the
    // device. The end of standard input sends nothing more; the peer goes on.
    Stdio,
};

// "echo", "modem", "framing" or "stdio".
std::optional<PeerMode> ParsePeerMode(std::string_view name);

// Answers what has arrived so far: removes every complete request from
// pending and returns the bytes to send back. Incomplete input stays.
// Stdio answers nothing.
std::string Respond(PeerMode mode, std::string& pending);

// Plays the peer on the pty master until stopFd becomes readable. Reads and
// writes at the same time, so a program that sends much before it reads
// cannot lock it. Throws std::system_error when the master fails.
void ServePeer(int master, PeerMode mode, int stopFd);

}  // namespace tervane::tools
