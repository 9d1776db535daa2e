// The telnet codec and the client's option negotiation, without a network.
#include "Telnet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tervane::telnet {
namespace {

// Iac as a char, so it can be compared with and appended to std::string data.
const char IacByte = static_cast<char>(Iac);

// Lets tests write bytes such as Iac as numbers. Each value becomes one char.
std::string Bytes(std::initializer_list<uint8_t> values) {
    std::string out;
    for (uint8_t v : values) out += static_cast<char>(v);
    return out;
}

struct TDecoded {
    std::string data;
    std::vector<TCommand> commands;
};

// Decodes stream fed in pieces ending at the given cuts (ascending, inside the stream).
TDecoded DecodeInPieces(const std::string& stream, const std::vector<size_t>& cuts) {
    // One decoder is used for all pieces, so a command split across pieces must be carried over
    // between calls. Decode leaves the data bytes at the front of piece and returns their count;
    // it appends commands to out.commands.
    TDecoder decoder;
    TDecoded out;
    size_t from = 0;
    // Feeds the stream bytes from `from` up to `to`. With no cuts, the whole stream goes in one
    // piece. A cut at 0 or at the end feeds an empty piece.
    auto feed = [&](size_t to) {
        std::string piece = stream.substr(from, to - from);
        const size_t kept = decoder.Decode(piece.data(), piece.size(), out.commands);
        out.data.append(piece, 0, kept);
        from = to;
    };
    for (size_t cut : cuts) feed(cut);
    feed(stream.size());
    return out;
}

// A stream of data with IAC bytes, negotiations, subnegotiations (some with
// IAC in their payload) and other commands, as a server sends it, with what a
// decoder must make of it.
struct TStream {
    std::string bytes;
    TDecoded expected;
};

// Builds the wire bytes and the expected decoding together. Kinds 0 and 1 both produce data, so
// data parts come about twice as often as each other kind.
TStream RandomStream(std::mt19937& random, int parts) {
    TStream stream;
    std::uniform_int_distribution<int> kind(0, 4);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 12);
    for (int i = 0; i < parts; ++i) {
        switch (kind(random)) {
            case 0:
            case 1: {
                std::string data;
                for (int n = length(random); n > 0; --n)
                    data += static_cast<char>(random() % 4 == 0 ? 255 : byte(random));
                AppendEscaped(data, stream.bytes);
                stream.expected.data += data;
                break;
            }
            case 2: {
                // One of the four verbs from Will onward, on a random option.
                const uint8_t verb = static_cast<uint8_t>(Will + random() % 4);
                const auto option = static_cast<uint8_t>(byte(random));
                stream.bytes += Negotiation(verb, option);
                stream.expected.commands.push_back({verb, option, {}});
                break;
            }
            case 3: {
                std::string payload;
                for (int n = length(random); n > 0; --n)
                    payload += static_cast<char>(random() % 3 == 0 ? 255 : byte(random));
                const auto option = static_cast<uint8_t>(byte(random));
                stream.bytes += Subnegotiation(option, payload);
                // The expected command holds the payload unescaped, as the decoder must return it.
                stream.expected.commands.push_back({Sb, option, payload});
                break;
            }
            default: {
                // NOP, data mark, break, go ahead: commands without an option.
                const uint8_t verb = std::vector<uint8_t>{241, 242, 243, 249}[random() % 4];
                stream.bytes += Bytes({Iac, verb});
                // Commands without an option are expected with option 0 and an empty payload.
                stream.expected.commands.push_back({verb, 0, {}});
                break;
            }
        }
    }
    return stream;
}

TEST(TelnetDecoder, EveryCutOfAStreamDecodesAsTheWhole) {
    // A fixed seed makes every round, and any failure, repeat from run to run.
    std::mt19937 random(2217);
    for (int round = 0; round < 200; ++round) {
        // The number of parts cycles from 1 to 12 with the round.
        const TStream stream = RandomStream(random, 1 + round % 12);
        const TDecoded whole = DecodeInPieces(stream.bytes, {});
        ASSERT_EQ(whole.data, stream.expected.data);
        ASSERT_EQ(whole.commands, stream.expected.commands);
        // Cut in two at every place, and byte by byte.
        for (size_t cut = 0; cut <= stream.bytes.size(); ++cut) {
            const TDecoded halves = DecodeInPieces(stream.bytes, {cut});
            ASSERT_EQ(halves.data, whole.data) << "cut at " << cut;
            ASSERT_EQ(halves.commands, whole.commands) << "cut at " << cut;
        }
        std::vector<size_t> everyByte;
        // Cuts between every pair of bytes feed the stream one byte at a time, splitting every
        // command at each possible point.
        for (size_t at = 1; at < stream.bytes.size(); ++at) everyByte.push_back(at);
        const TDecoded bytes = DecodeInPieces(stream.bytes, everyByte);
        ASSERT_EQ(bytes.data, whole.data);
        ASSERT_EQ(bytes.commands, whole.commands);
        // And at random places, several at a time.
        std::vector<size_t> cuts;
        for (size_t at = 1; at < stream.bytes.size(); ++at)
            if (random() % 3 == 0) cuts.push_back(at);
        const TDecoded pieces = DecodeInPieces(stream.bytes, cuts);
        ASSERT_EQ(pieces.data, whole.data);
        ASSERT_EQ(pieces.commands, whole.commands);
    }
}

TEST(TelnetDecoder, MalformedCommandsAreDroppedAndTheDataAroundThemKept) {
    // A payload of 300 bytes, longer than any subnegotiation this client handles. The whole
    // subnegotiation is dropped, but the "c" after its end is kept.
    const std::string longPayload(300, 'x');
    struct Case {
        const char* what;
        std::string stream;
        std::string data;
        std::vector<TCommand> commands;
    };
    // A negotiation inside a subnegotiation ends it: the unfinished subnegotiation is dropped and
    // the negotiation kept. A lone IAC SE is passed on as a command Se with option 0. A doubled
    // IAC in a payload decodes to one byte.
    const std::vector<Case> cases = {
        {"a subnegotiation cut short by a negotiation",
         "a" + Bytes({Iac, Sb, ComPort, 7, Iac, Will, Binary}) + "b",
         "ab",
         {{Will, Binary, {}}}},
        {"a subnegotiation longer than any of this client's",
         Bytes({Iac, Sb, ComPort}) + longPayload + Bytes({Iac, Se}) + "c",
         "c",
         {}},
        {"a stray end of subnegotiation", "d" + Bytes({Iac, Se}) + "e", "de", {{Se, 0, {}}}},
        {"a doubled IAC inside a payload",
         Bytes({Iac, Sb, ComPort, 107, Iac, Iac, Iac, Se}),
         "",
         {{Sb, ComPort, Bytes({107, Iac})}}},
    };
    for (const Case& c : cases) {
        const TDecoded decoded = DecodeInPieces(c.stream, {});
        EXPECT_EQ(decoded.data, c.data) << c.what;
        EXPECT_EQ(decoded.commands, c.commands) << c.what;
    }
}

TEST(TelnetEncoder, DoublesIacInDataAndPayload) {
    // out starts as "x" to show that AppendEscaped appends rather than replaces. Each of the two
    // Iac bytes is doubled, giving four.
    std::string out = "x";
    AppendEscaped(Bytes({1, Iac, Iac, 2}), out);
    EXPECT_EQ(out, "x" + Bytes({1, Iac, Iac, Iac, Iac, 2}));
    // The Iac at the end of the payload is doubled, but the closing IAC SE is not.
    EXPECT_EQ(Subnegotiation(ComPort, Bytes({SetBaudRate, 0, 0, 0, Iac})),
              Bytes({Iac, Sb, ComPort, SetBaudRate, 0, 0, 0, Iac, Iac, Iac, Se}));
    EXPECT_EQ(Negotiation(Do, ComPort), Bytes({Iac, Do, ComPort}));
}

TEST(TelnetOptions, AnswersOnlyChangesAndAcceptsOnlyItsOptions) {
    struct Step {
        uint8_t verb;
        uint8_t option;
        std::string answer;
    };
    // As a server may send them: acknowledgements of the offers get no
    // answer, what is not offered is refused, a change of mind is answered once.
    const std::vector<Step> steps = {
        {Do, ComPort, ""},
        {Will, Binary, ""},
        {Do, SuppressGoAhead, ""},
        {Will, 1, Negotiation(Dont, 1)},  // echo: refused
        {Dont, 1, ""},                    // never done: nothing to answer
        {Do, 24, Negotiation(Wont, 24)},  // terminal type: refused
        {Wont, Binary, Negotiation(Dont, Binary)},
        {Wont, Binary, ""},
        {Will, Binary, Negotiation(Do, Binary)},
        {Dont, SuppressGoAhead, Negotiation(Wont, SuppressGoAhead)},
        {Do, SuppressGoAhead, Negotiation(Will, SuppressGoAhead)},
        {Dont, ComPort, Negotiation(Wont, ComPort)},
    };
    // A fresh TOptions is Asked for ComPort before any answer comes.
    TOptions options;
    EXPECT_EQ(options.ComPortState(), TOptions::TComPort::Asked);
    for (size_t i = 0; i < steps.size(); ++i) {
        // Answer returns the bytes to send back, or an empty string when nothing is owed.
        EXPECT_EQ(options.Answer(steps[i].verb, steps[i].option), steps[i].answer) << "step " << i;
        // Accepted with the first DO; a later change of mind does not undo it.
        EXPECT_EQ(options.ComPortState(), TOptions::TComPort::Accepted) << "step " << i;
    }
    // The opening offers both will and do Binary and SuppressGoAhead, but only will ComPort. A
    // server's Do ComPort or Will Binary therefore acknowledges an offer and gets no answer.
    EXPECT_EQ(TOptions::Offers(), Negotiation(Will, Binary) + Negotiation(Do, Binary) +
                                      Negotiation(Will, SuppressGoAhead) + Negotiation(Do, SuppressGoAhead) +
                                      Negotiation(Will, ComPort));
}

// A Dont for ComPort before any Do makes it Refused, and a later Do does not change that.
TEST(TelnetOptions, ADontBeforeAnyDoRefusesComPort) {
    TOptions options;
    options.Answer(Will, Binary);
    options.Answer(Dont, ComPort);
    EXPECT_EQ(options.ComPortState(), TOptions::TComPort::Refused);
    options.Answer(Do, ComPort);
    EXPECT_EQ(options.ComPortState(), TOptions::TComPort::Refused);
}

}  // namespace
}  // namespace tervane::telnet
