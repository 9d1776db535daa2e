// The modem command dialogue against the virtual modem and against scripted
// replies on a pty.
#include <gtest/gtest.h>
#include <poll.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "MemoryDevice.h"
#include "PeerThread.h"
#include "Pty.h"
#include "Sys.h"
#include "tervane/BlockSerial.h"

namespace tervane {
namespace {

void OpenOn(TBlockSerial& port, const test::Pty& pty) {
    port.SetLinuxLock(false);
    port.Open(pty.slavePath());
    ASSERT_TRUE(port.IsOpen()) << port.LastErrorText();
}

std::string Dialogue(TBlockSerial& port, bool dialling, const std::string& command) {
    return dialling ? port.ModemConnect(command) : port.ModemCommand(command);
}

TEST(ModemDialogue, AgainstTheVirtualModem) {
    test::Pty pty;
    TBlockSerial port;
    OpenOn(port, pty);
    test::PeerThread modem(pty.master(), tools::PeerMode::Modem);

    struct Case {
        bool dialling;
        const char* command;
        const char* reply;
        bool ok;
    };
    // The modem echoes each command; the echo is left out of the reply.
    const Case cases[] = {
        {false, "AT", "\r\nOK\r\n", true},          {false, "ATZ", "\r\nOK\r\n", true},
        {false, "AT+NOPE", "\r\nERROR\r\n", false}, {true, "ATD5550123", "\r\nCONNECT 115200\r\n", true},
        {true, "ATDT555", "\r\nBUSY\r\n", false},   {true, "ATD000", "\r\nNO CARRIER\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(Dialogue(port, c.dialling, c.command), c.reply);
        EXPECT_EQ(port.ModemResultOk(), c.ok);
        EXPECT_EQ(port.LastError(), ErrorNone);
        EXPECT_FALSE(port.ConvertLineEnd());
    }
}

TEST(ModemDialogue, ScriptedReplies) {
    struct Case {
        const char* name;
        bool dialling;
        std::string command;
        std::string script;  // on the line before the command goes out
        std::string reply;
        bool ok;
        int32_t error;
    };
    const Case cases[] = {
        {"lower-case ok goes on", false, "AT", "AT\r\nok\r\nOK\r\n", "ok\r\nOK\r\n", true, ErrorNone},
        {"any line end", false, "AT", "AT\rinfo\nOK\n\r", "info\r\nOK\r\n", true, ErrorNone},
        {"error ends a command", false, "ATX9", "ERROR\r\nOK\r\n", "ERROR\r\n", false, ErrorNone},
        {"empty command drops empty lines", false, "", "\r\n\r\nOK\r\n", "OK\r\n", true, ErrorNone},
        {"silence", false, "AT", "", "\r\n", false, ErrorTimeout},
        {"OK does not end dialling", true, "ATD1", "OK\r\nCONNECT\r\n", "OK\r\nCONNECT\r\n", true, ErrorNone},
        {"no dial tone", true, "ATD1", "NO DIALTONE\r\n", "NO DIALTONE\r\n", false, ErrorNone},
        {"connect must lead", true, "ATD1", "XCONNECT\r\nBUSY\r\n", "XCONNECT\r\nBUSY\r\n", false, ErrorNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::Pty pty;
        TBlockSerial port;
        OpenOn(port, pty);
        port.SetAtTimeout(c.dialling ? 10 : 100);
        pty.send(c.script);
        EXPECT_EQ(Dialogue(port, c.dialling, c.command), c.reply);
        EXPECT_EQ(port.ModemResultOk(), c.ok);
        EXPECT_EQ(port.LastError(), c.error);
        EXPECT_FALSE(port.ConvertLineEnd());
        EXPECT_EQ(pty.receive(c.command.size() + 1), c.command + "\r");
    }
}

// A modem that ends its final result with CR, the LF following 30 ms later:
// the LF still belongs to that line end once the dialogue has given
// ConvertLineEnd back, so the next line the caller reads is the modem's next.
TEST(ModemDialogue, TheLineEndOfTheFinalResultStaysWholeAfterTheDialogue) {
    sys::ScopedCalls guard;
    test::MemoryDevice modem;
    TBlockSerial port;
    modem.open(port);
    std::string sent;
    sys::calls().write = [&](int, const void* bytes, size_t count) {
        sent.append(static_cast<const char*>(bytes), count);
        return static_cast<ssize_t>(count);
    };
    modem.arrive(0, "\r\nOK\r");
    modem.arrive(30, "\n");
    modem.arrive(40, "+DATA: 1\r\n");
    EXPECT_EQ(port.ModemCommand("AT"), "\r\nOK\r\n");
    EXPECT_TRUE(port.ModemResultOk());
    EXPECT_EQ(sent, "AT\r");
    EXPECT_FALSE(port.ConvertLineEnd());
    EXPECT_EQ(port.ReadLine(1000), "+DATA: 1");
    EXPECT_EQ(port.LastError(), ErrorNone);
}

TEST(ModemDialogue, ConvertLineEndComesBackAfterAnException) {
    for (bool dialling : {false, true}) {
        SCOPED_TRACE(dialling ? "ModemConnect" : "ModemCommand");
        test::Pty pty;
        TBlockSerial port;
        OpenOn(port, pty);
        port.SetRaiseExcept(true);
        port.SetAtTimeout(1);
        try {
            Dialogue(port, dialling, "AT");
            ADD_FAILURE() << "no exception";
        } catch (const ETervaneError& error) {
            EXPECT_EQ(error.ErrorNumber, ErrorTimeout);
        }
        EXPECT_FALSE(port.ConvertLineEnd());
        EXPECT_FALSE(port.ModemResultOk());
    }
}

// ModemConnect waits 90 times AtTimeout for each line, clamped to the largest
// time-out instead of wrapping round to a negative one. The wait is seen in
// the poll call, which also plays the modem: it answers only once the port
// waits, so the answer cannot slip in before the wait.
TEST(ModemDialogue, DiallingWaitsNinetyTimesAtTimeout) {
    constexpr int32_t Max = std::numeric_limits<int32_t>::max();
    struct Case {
        int32_t atTimeout;
        int32_t wait;
    };
    const Case cases[] = {{1000, 90000}, {Max / 90, Max / 90 * 90}, {Max / 90 + 1, Max}, {Max, Max}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "AtTimeout " << c.atTimeout);
        test::Pty pty;
        TBlockSerial port;
        OpenOn(port, pty);
        port.SetAtTimeout(c.atTimeout);

        sys::ScopedCalls restore;
        std::vector<int> waits;
        auto realPoll = sys::calls().poll;
        sys::calls().poll = [&](pollfd* fds, nfds_t count, int timeoutMs) {
            if (waits.empty()) pty.send("CONNECT 115200\r\n");
            waits.push_back(timeoutMs);
            return realPoll(fds, count, timeoutMs);
        };
        EXPECT_EQ(port.ModemConnect("ATD1"), "CONNECT 115200\r\n");
        EXPECT_TRUE(port.ModemResultOk());
        ASSERT_FALSE(waits.empty());
        EXPECT_EQ(waits.front(), c.wait);
    }
}

}  // namespace
}  // namespace tervane
