// The telnet protocol as a port on another machine speaks it (RFC 854 with
// the COM-PORT-OPTION of RFC 2217): the byte codec and the client's option
// negotiation. Pure: no system call, no clock, so every way a stream can be
// cut into reads can be tried on it.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tervane::telnet {

// Commands (RFC 854).
constexpr uint8_t Iac = 255;
constexpr uint8_t Dont = 254;
constexpr uint8_t Do = 253;
constexpr uint8_t Wont = 252;
constexpr uint8_t Will = 251;
constexpr uint8_t Sb = 250;
constexpr uint8_t Se = 240;

// Options.
constexpr uint8_t Binary = 0;
constexpr uint8_t SuppressGoAhead = 3;
constexpr uint8_t ComPort = 44;

// COM-PORT-OPTION requests of the client; the server answers each with the
// code plus ServerOffset.
constexpr uint8_t SetBaudRate = 1;
constexpr uint8_t SetDataSize = 2;
constexpr uint8_t SetParity = 3;
constexpr uint8_t SetStopSize = 4;
constexpr uint8_t SetControl = 5;
constexpr uint8_t NotifyModemState = 7;
constexpr uint8_t SetModemStateMask = 11;
constexpr uint8_t PurgeData = 12;
constexpr uint8_t ServerOffset = 100;

// A command found in the stream: a negotiation (verb Will, Wont, Do or Dont
// and its option), a subnegotiation (verb Sb, its option and its payload,
// IAC undoubled) or any other command (its verb alone).
struct TCommand {
    uint8_t verb = 0;
    uint8_t option = 0;
    std::string payload;

    bool operator==(const TCommand&) const = default;
};

// Appends data to out with every IAC doubled.
void AppendEscaped(std::string_view data, std::string& out);
// IAC verb option.
std::string Negotiation(uint8_t verb, uint8_t option);
// IAC SB option payload IAC SE, IAC in the payload doubled.
std::string Subnegotiation(uint8_t option, std::string_view payload);

// Separates the data of a received stream from its commands. A command or a
// doubled IAC may be cut anywhere between two reads: what is left of it is
// kept for the next.
class TDecoder {
public:
    // Decodes length bytes in place: the data among them is moved to the
    // front, in order, and its count returned; the commands completed are
    // appended to commands.
    size_t Decode(char* bytes, size_t length, std::vector<TCommand>& commands);

private:
    // Longer subnegotiations are none of this client's: they are dropped
    // whole, so a server cannot make one grow without end.
    static constexpr size_t PayloadLimit = 256;

    enum class State : uint8_t {
        Data,        // plain data
        Command,     // after IAC
        Option,      // after a negotiation verb
        SubOption,   // after IAC SB
        Sub,         // in a subnegotiation's payload
        SubCommand,  // after IAC in a payload
    };
    // Handles the byte after IAC; false when it is data (a doubled IAC).
    bool Command(uint8_t byte, std::vector<TCommand>& commands);

    State state_ = State::Data;
    TCommand pending_;  // the negotiation or subnegotiation being read
    bool tooLong_ = false;
};

// The client's side of option negotiation: it offers binary transmission and
// suppressed go-aheads both ways and COM-PORT-OPTION on its own side, accepts
// only those, and answers a server's change of mind once, so that the two
// never argue in a loop.
class TOptions {
public:
    enum class TComPort : uint8_t { Asked, Accepted, Refused };

    // The state once Offers has been sent.
    TOptions();

    // What a client sends first: WILL and DO BINARY, WILL and DO
    // SUPPRESS-GO-AHEAD, WILL COM-PORT-OPTION.
    static std::string Offers();
    // The answer to a negotiation from the server; empty when none is due.
    std::string Answer(uint8_t verb, uint8_t option);
    // What became of the offer of COM-PORT-OPTION: a server's DO accepts
    // it, a DONT before that refuses it.
    TComPort ComPortState() const { return comPort_; }

private:
    // Options on, as offered or agreed: done by this side, and by the server.
    std::bitset<256> ours_;
    std::bitset<256> theirs_;
    TComPort comPort_ = TComPort::Asked;
};

}  // namespace tervane::telnet
