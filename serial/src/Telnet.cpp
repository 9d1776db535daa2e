/*
 * Implements the telnet byte codec and the client's option answers. Outgoing data and payloads get
 * every IAC doubled, and negotiations and subnegotiations are framed as byte strings. TDecoder is
 * a state machine whose state and pending command survive between Decode calls, so a command split
 * across reads is finished by the next call. TOptions keeps one bit per option for each side and
 * answers only changes.
 */
#include "Telnet.h"

#include <cstring>

namespace tervane::telnet {

// Each pass appends the run up to the next IAC, then two IACs in place of one: a, IAC, b becomes
// a, IAC, IAC, b. With no IAC left, substr with npos appends the rest.
void AppendEscaped(std::string_view data, std::string& out) {
    for (;;) {
        const size_t iac = data.find(static_cast<char>(Iac));
        out.append(data.substr(0, iac));
        if (iac == std::string_view::npos) return;
        out.append(2, static_cast<char>(Iac));
        data.remove_prefix(iac + 1);
    }
}

std::string Negotiation(uint8_t verb, uint8_t option) {
    return {static_cast<char>(Iac), static_cast<char>(verb), static_cast<char>(option)};
}

std::string Subnegotiation(uint8_t option, std::string_view payload) {
    std::string out{static_cast<char>(Iac), static_cast<char>(Sb), static_cast<char>(option)};
    AppendEscaped(payload, out);
    out += static_cast<char>(Iac);
    out += static_cast<char>(Se);
    return out;
}

size_t TDecoder::Decode(char* bytes, size_t length, std::vector<TCommand>& commands) {
    size_t out = 0;
    size_t at = 0;
    while (at < length) {
        if (state_ == State::Data) {
            // A run of data up to the next IAC moves as one block.
            const void* iac = std::memchr(bytes + at, Iac, length - at);
            const size_t end = iac == nullptr ? length : static_cast<size_t>(static_cast<const char*>(iac) - bytes);
            // out never passes at, so data only moves toward the front and memmove handles the
            // overlap; nothing moves until a command byte has been dropped.
            if (out != at) std::memmove(bytes + out, bytes + at, end - at);
            out += end - at;
            at = end;
            // An IAC as the last byte of a read leaves the state at Command, so the next Decode
            // call finishes it.
            if (at < length) {
                state_ = State::Command;
                ++at;
            }
            continue;
        }
        const auto byte = static_cast<uint8_t>(bytes[at++]);
        switch (state_) {
            case State::Command:
                // A doubled IAC yields one data byte 255.
                if (!Command(byte, commands)) bytes[out++] = static_cast<char>(Iac);
                break;
            case State::Option:
                pending_.option = byte;
                commands.push_back(pending_);
                state_ = State::Data;
                break;
            case State::SubOption:
                pending_.option = byte;
                state_ = State::Sub;
                break;
            case State::Sub:
            case State::SubCommand:
                // IAC in a payload moves to SubCommand; a second IAC there is a doubled IAC and
                // adds one 255 to the payload before returning to Sub.
                if (state_ == State::Sub && byte == Iac) {
                    state_ = State::SubCommand;
                } else if (state_ == State::Sub || byte == Iac) {
                    // Past 256 bytes the rest is not stored and the whole subnegotiation is marked
                    // to be dropped at SE, so a 300-byte payload yields no command.
                    if (pending_.payload.size() < PayloadLimit) pending_.payload += static_cast<char>(byte);
                    else tooLong_ = true;
                    state_ = State::Sub;
                } else if (byte == Se) {
                    if (!tooLong_) commands.push_back(pending_);
                    state_ = State::Data;
                } else {
                    // Another command before the end: the subnegotiation was
                    // cut short and is dropped; the command counts.
                    Command(byte, commands);
                }
                break;
            // Data is handled before the switch; this case only completes it.
            case State::Data: break;
        }
    }
    return out;
}

bool TDecoder::Command(uint8_t byte, std::vector<TCommand>& commands) {
    // The state returns to Data first, so any verb that sets no next state ends the command here.
    state_ = State::Data;
    switch (byte) {
        case Iac: return false;
        case Will:
        case Wont:
        case Do:
        case Dont:
            pending_ = TCommand{byte, 0, {}};
            state_ = State::Option;
            return true;
        case Sb:
            pending_ = TCommand{byte, 0, {}};
            tooLong_ = false;
            state_ = State::SubOption;
            return true;
        // Any other verb, such as an SE outside a subnegotiation, is reported with no option.
        default: commands.push_back(TCommand{byte, 0, {}}); return true;
    }
}

TOptions::TOptions() {
    // The bits start as Offers sends them, so a server reply that agrees with an offer finds its
    // bit set and gets no answer; COM-PORT-OPTION is offered only with WILL, so only ours_ holds
    // it.
    for (uint8_t option : {Binary, SuppressGoAhead}) {
        ours_.set(option);
        theirs_.set(option);
    }
    ours_.set(ComPort);
}

std::string TOptions::Offers() {
    return Negotiation(Will, Binary) + Negotiation(Do, Binary) + Negotiation(Will, SuppressGoAhead) +
           Negotiation(Do, SuppressGoAhead) + Negotiation(Will, ComPort);
}

std::string TOptions::Answer(uint8_t verb, uint8_t option) {
    const bool ourOption = option == Binary || option == SuppressGoAhead || option == ComPort;
    const bool theirOption = option == Binary || option == SuppressGoAhead;
    switch (verb) {
        case Do:
            // Only a DO or DONT that arrives while the state is still Asked decides the COM-PORT
            // outcome; later ones change the bit but not the outcome.
            if (option == ComPort && comPort_ == TComPort::Asked) comPort_ = TComPort::Accepted;
            if (!ourOption) return Negotiation(Wont, option);
            // Answering only a change keeps the sides from echoing each other without end; an
            // option outside ours gets WONT, so DO for option 24 is answered WONT 24.
            if (ours_[option]) return {};
            ours_.set(option);
            return Negotiation(Will, option);
        case Dont:
            if (option == ComPort && comPort_ == TComPort::Asked) comPort_ = TComPort::Refused;
            // A DONT for an option that is off, including one never accepted, needs no reply.
            if (!ours_[option]) return {};
            ours_.reset(option);
            return Negotiation(Wont, option);
        case Will:
            // The server may turn on only binary and suppressed go-aheads on its side; any other
            // WILL is refused with DONT.
            if (!theirOption) return Negotiation(Dont, option);
            if (theirs_[option]) return {};
            theirs_.set(option);
            return Negotiation(Do, option);
        case Wont:
            if (!theirs_[option]) return {};
            theirs_.reset(option);
            return Negotiation(Dont, option);
        default: return {};
    }
}

}  // namespace tervane::telnet
