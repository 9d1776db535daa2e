// Ports on other machines: rfc2217:// and socket:// through Debian's ser2net
// serving a pty (the test plays the device on the master), pyserial's RFC 2217
// client against the same server as a cross-check, and a small server of the
// test's own for what ser2net cannot be made to do. The program runs in the
// lock sandbox, so that a lock file made by mistake lands in a private
// directory where the test sees it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "Bytes.h"
#include "ChildProcess.h"
#include "LockSandbox.h"
#include "Pty.h"
#include "Ser2net.h"
#include "Sys.h"
#include "tervane/BlockSerial.h"
#include "tervane/Port.h"

namespace tervane::test {
namespace {

constexpr int Iac = 255;
constexpr int Se = 240;
constexpr int Sb = 250;
constexpr int Will = 251;
constexpr int Do = 253;
constexpr int ComPort = 44;
constexpr int32_t Wait = 5000;

std::string AllBytes() {
    std::string bytes;
    for (int value = 0; value < 256; ++value) bytes += static_cast<char>(value);
    // IAC twice in a row and at the end: a doubled escape and a split one.
    return bytes + Bytes({Iac, Iac, 'x', Iac});
}

template <class Ready>
bool AwaitTrue(Ready ready, int timeoutMs = Wait) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// What Configure's arguments become on the device, read on the pty.
struct Line {
    int32_t baud;
    int32_t dataBits;
    char parity;
    int32_t stopBits;  // as Configure takes them: 0 one, 2 two
    bool softwareFlow;
    bool hardwareFlow;

    bool operator==(const Line&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Line& line) {
    return out << line.baud << ' ' << line.dataBits << line.parity << (line.stopBits == 0 ? 1 : 2)
               << (line.softwareFlow ? " xon/xoff" : "") << (line.hardwareFlow ? " rts/cts" : "");
}

// Whether the pty shows the line: it keeps the rate, the stop bits and flow
// control, while Linux's pty driver forces 8 data bits without parity
// whatever is asked (those two show in the server's calls, ServerLine).
bool OnPty(const Line& a, const Line& b) {
    return a.baud == b.baud && a.stopBits == b.stopBits && a.softwareFlow == b.softwareFlow &&
           a.hardwareFlow == b.hardwareFlow;
}

// The pty's line as the server set it (termios calls on the master reach the slave's settings).
Line PtyLine(int master) {
    termios t{};
    tcgetattr(master, &t);
    int32_t dataBits = 5;
    for (const auto& [flag, bits] : {std::pair{CS6, 6}, {CS7, 7}, {CS8, 8}})
        if ((t.c_cflag & CSIZE) == static_cast<tcflag_t>(flag)) dataBits = bits;
    char parity = 'N';
    if (t.c_cflag & PARENB) {
        const bool odd = t.c_cflag & PARODD;
        parity = (t.c_cflag & CMSPAR) ? (odd ? 'M' : 'S') : (odd ? 'O' : 'E');
    }
    int32_t baud = 0;
    for (const auto& [code, rate] :
         {std::pair{B2400, 2400}, {B9600, 9600}, {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200}})
        if (cfgetospeed(&t) == static_cast<speed_t>(code)) baud = rate;
    return {baud,
            dataBits,
            parity,
            (t.c_cflag & CSTOPB) ? 2 : 0,
            (t.c_iflag & IXON) && (t.c_iflag & IXOFF),
            (t.c_cflag & CRTSCTS) != 0};
}

// The line in a termios call as strace shows it ("ioctl(8, TCSETS2,
// {c_iflag=IXON|IXOFF, ..., c_cflag=B9600|CS7|CSTOPB|PARENB|..., ...}) = 0").
Line ServerLine(const std::string& call) {
    const auto flags = [&](const std::string& field) {
        const size_t at = call.find(field + "=");
        if (at == std::string::npos) return std::string();
        return "|" + call.substr(at + field.size() + 1, call.find_first_of(",}", at) - at - field.size() - 1) + "|";
    };
    const std::string c = flags("c_cflag");
    const std::string i = flags("c_iflag");
    const auto has = [](const std::string& set, const char* flag) {
        return set.find(std::string("|") + flag + "|") != std::string::npos;
    };
    Line line{0, 5, 'N', has(c, "CSTOPB") ? 2 : 0, has(i, "IXON") && has(i, "IXOFF"), has(c, "CRTSCTS")};
    for (int32_t rate : {2400, 9600, 19200, 38400, 57600, 115200})
        if (has(c, ("B" + std::to_string(rate)).c_str())) line.baud = rate;
    for (int32_t bits : {6, 7, 8})
        if (has(c, ("CS" + std::to_string(bits)).c_str())) line.dataBits = bits;
    if (has(c, "PARENB")) {
        const bool odd = has(c, "PARODD");
        line.parity = has(c, "CMSPAR") ? (odd ? 'M' : 'S') : (odd ? 'O' : 'E');
    }
    return line;
}

// The settings the tests go through: together they move every field away from ser2net's 115200 8N1.
const Line Lines[] = {
    {9600, 7, 'E', 2, true, false},
    {19200, 8, 'O', 0, false, true},
    {57600, 6, 'N', 2, false, false},
    {2400, 8, 'M', 0, false, false},
};

void Configure(TBlockSerial& port, const Line& line) {
    port.Configure(line.baud, line.dataBits, line.parity, line.stopBits, line.softwareFlow, line.hardwareFlow);
}

// ser2net serving a fresh pty; the test plays the device on the master.
class Ser2netTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string missing = Ser2net::Missing(); !missing.empty()) GTEST_SKIP() << missing;
        server = std::make_unique<Ser2net>(pty.slavePath(), traceCalls);
    }

    void open(TBlockSerial& port, const std::string& url) {
        port.Open(url);
        ASSERT_TRUE(port.IsOpen()) << url << ": " << port.LastErrorText();
        ASSERT_EQ(port.LastError(), ErrorNone) << port.LastErrorText();
    }
    // Every request sent before has been carried out by the server once a
    // byte sent after it has reached the device.
    void sync(TBlockSerial& port) {
        port.WriteText("s");
        ASSERT_EQ(pty.receive(1), "s");
    }

    bool traceCalls = false;
    Pty pty;
    std::unique_ptr<Ser2net> server;
};

class Ser2netSchemeTest : public Ser2netTest, public ::testing::WithParamInterface<std::string> {
protected:
    std::string url(bool ipv6 = false) const { return server->url(GetParam(), ipv6); }
};

TEST_P(Ser2netSchemeTest, EveryByteValueCrossesBothWays) {
    TBlockSerial port;
    open(port, url());
    EXPECT_EQ(port.Device(), url());
    EXPECT_EQ(port.LockFilePath(), "");
    // LinuxLock is on, as by default: a network port makes no lock file all the same.
    if (LockSandboxProblem().empty()) {
        EXPECT_TRUE(std::filesystem::is_empty("/var/lock"));
    }

    port.WriteText(AllBytes());
    ASSERT_EQ(port.LastError(), ErrorNone) << port.LastErrorText();
    EXPECT_EQ(Hex(pty.receive(AllBytes().size())), Hex(AllBytes()));
    pty.send(AllBytes());
    EXPECT_EQ(Hex(port.ReadText(static_cast<int32_t>(AllBytes().size()), Wait)), Hex(AllBytes()));
    EXPECT_EQ(port.LastError(), ErrorNone) << port.LastErrorText();
    port.Close();
    EXPECT_FALSE(port.IsOpen());
}

TEST_P(Ser2netSchemeTest, ReadsLinesAsFromADevice) {
    TBlockSerial port;
    open(port, url());
    pty.send("first\r\nsecond\r\nthi");
    EXPECT_EQ(port.ReadLine(Wait), "first");
    EXPECT_EQ(port.ReadLine(Wait), "second");
    pty.send(Bytes({Iac}) + "rd\r\n");
    EXPECT_EQ(port.ReadLine(Wait), "thi" + Bytes({Iac}) + "rd");
}

// The modern interface opens the same names: bytes, lines and a cancel of a
// read that waits on the connection.
TEST_P(Ser2netSchemeTest, ThePortInterfaceReadsWritesAndCancels) {
    using namespace std::chrono_literals;
    Port port = Port::open(url(), {.baud = 57600});
    EXPECT_EQ(port.path(), url());
    port.write(AllBytes());
    EXPECT_EQ(Hex(pty.receive(AllBytes().size())), Hex(AllBytes()));
    pty.send(AllBytes() + "line\r\n");
    EXPECT_EQ(Hex(port.read_exact(AllBytes().size(), 10s)), Hex(AllBytes()));
    EXPECT_EQ(port.read_line(10s), "line");

    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);
        port.cancel();
    });
    std::error_code ec;
    port.read_line(no_timeout, ec);
    canceller.join();
    EXPECT_EQ(ec, std::errc::operation_canceled);
    port.close();
}

TEST_P(Ser2netSchemeTest, ServerGoneMidReadTakesTheHangUpPath) {
    TBlockSerial port;
    open(port, url());
    sync(port);
    std::string got = "unset";
    int32_t error = ErrorNone;
    std::thread reader([&] {
        got = port.ReadChunk(30000);
        error = port.LastError();
    });
    server->kill();
    reader.join();
    EXPECT_EQ(got, "");
    EXPECT_EQ(error, EIO);
    EXPECT_TRUE(port.IsOpen());
    port.WriteText("after");
    EXPECT_EQ(port.LastError(), EIO);
    port.ReadChunk(0);
    EXPECT_EQ(port.LastError(), EIO);
    EXPECT_TRUE(port.IsOpen());
    port.Close();
    EXPECT_FALSE(port.IsOpen());
}

TEST_P(Ser2netSchemeTest, SecondClientIsToldThePortIsBusyAndClosed) {
    TBlockSerial first;
    open(first, url());
    sync(first);
    TBlockSerial second;
    open(second, url());
    // ser2net 4.3's text to a client of a port that has one already.
    EXPECT_EQ(second.ReadLine(Wait), "Port already in use");
    second.ReadChunk(Wait);
    EXPECT_EQ(second.LastError(), EIO);
    EXPECT_TRUE(second.IsOpen());
    second.Close();
    // The first client goes on undisturbed.
    first.WriteText("still here");
    EXPECT_EQ(pty.receive(10), "still here");
}

TEST_P(Ser2netSchemeTest, DrainWaitsForTheSendQueueToEmpty) {
    TBlockSerial port;
    open(port, url());
    const std::string bytes = Pattern(4 << 20);
    // A slow device: the server takes from the connection only as the pty
    // takes from it, so the connection's send queue stays full for a while.
    std::string got;
    std::thread device([&] {
        while (got.size() < bytes.size()) {
            const std::string piece = pty.receive(4096, Wait);
            if (piece.empty()) return;
            got += piece;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    port.WriteText(bytes);
    EXPECT_EQ(port.LastError(), ErrorNone) << port.LastErrorText();
    port.Drain();
    EXPECT_EQ(port.LastError(), ErrorNone) << port.LastErrorText();
    int queued = -1;
    EXPECT_EQ(ioctl(port.Handle(), SIOCOUTQ, &queued), 0);
    EXPECT_EQ(queued, 0);
    device.join();
    EXPECT_TRUE(got == bytes) << "got " << got.size() << " of " << bytes.size() << " bytes";
}

TEST_P(Ser2netSchemeTest, Ipv6Loopback) {
    if (!Ser2net::HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    TBlockSerial port;
    open(port, url(true));
    EXPECT_EQ(port.Device(), url(true));
    port.WriteText("ping");
    EXPECT_EQ(pty.receive(4), "ping");
    pty.send("pong");
    EXPECT_EQ(port.ReadText(4, Wait), "pong");
}

INSTANTIATE_TEST_SUITE_P(Schemes, Ser2netSchemeTest, ::testing::Values("rfc2217", "socket"));

// Its calls are traced where that can be done: strace attaches to ser2net,
// which is no child of its own, and root alone may do that.
class Ser2netTracedTest : public Ser2netTest {
protected:
    void SetUp() override {
        traceCalls = geteuid() == 0;
        Ser2netTest::SetUp();
    }
};

TEST_F(Ser2netTracedTest, ConfigureSetsTheDeviceAndTheServerAnswers) {
    TBlockSerial port;
    open(port, server->url("rfc2217"));
    for (const Line& line : Lines) {
        Configure(port, line);
        EXPECT_EQ(port.LastError(), ErrorNone) << line << ": " << port.LastErrorText();
        EXPECT_TRUE(AwaitTrue([&] { return OnPty(PtyLine(pty.master()), line); }))
            << "wanted " << line << ", the pty has " << PtyLine(pty.master());
        if (server->traced()) {
            EXPECT_TRUE(AwaitTrue([&] { return ServerLine(server->lastCall("TCSETS2")) == line; }))
                << "wanted " << line << ", ser2net set " << server->lastCall("TCSETS2");
        }
        port.LoadLineSettings();
        EXPECT_EQ(port.LastError(), ErrorNone) << port.LastErrorText();
        const TLineSettings& s = port.LineSettings();
        EXPECT_EQ(s.BaudRate, line.baud);
        EXPECT_EQ(s.DataBits, line.dataBits);
        EXPECT_EQ((s.Flags & FlagParityEnable) != 0, line.parity != 'N') << line;
        if (line.parity != 'N') {
            EXPECT_EQ(s.Parity, std::string_view("NOEMS").find(line.parity)) << line;
        }
        EXPECT_EQ(s.StopBits, line.stopBits) << line;
        EXPECT_EQ((s.Flags & FlagCtsOutFlow) != 0, line.hardwareFlow) << line;
        EXPECT_EQ((s.Flags & FlagXonXoffOut) != 0, line.softwareFlow) << line;
    }
}

TEST_F(Ser2netTracedTest, BreakPurgeAndModemLinesReachTheServer) {
    if (!server->traced()) GTEST_SKIP() << "tracing ser2net needs root";
    TBlockSerial port;
    open(port, server->url("rfc2217"));
    sync(port);
    const size_t breaksOn = server->callCount("TIOCSBRK");
    const size_t breaksOff = server->callCount("TIOCCBRK");
    const size_t flushes = server->callCount("TCFLSH");

    port.SendBreak(0);
    EXPECT_EQ(port.LastError(), ErrorNone) << port.LastErrorText();
    EXPECT_GT(server->awaitCallCount("TIOCSBRK", breaksOn), breaksOn);
    EXPECT_GT(server->awaitCallCount("TIOCCBRK", breaksOff), breaksOff);
    port.Discard();
    EXPECT_EQ(port.LastError(), ErrorNone) << port.LastErrorText();
    EXPECT_GT(server->awaitCallCount("TCFLSH", flushes), flushes);

    // ser2net asks a pty for its modem lines (ENOTTY) and does not answer:
    // no failure, and the port goes on.
    const size_t lineReads = server->callCount("TIOCMGET");
    for (bool on : {false, true}) {
        port.SetRtsState(on);
        EXPECT_EQ(port.LastError(), ErrorNone) << port.LastErrorText();
        port.SetDtrState(on);
        EXPECT_EQ(port.LastError(), ErrorNone) << port.LastErrorText();
    }
    EXPECT_GT(server->awaitCallCount("TIOCMGET", lineReads), lineReads);
    sync(port);
    pty.send("on");
    EXPECT_EQ(port.ReadText(2, Wait), "on");
}

// pyserial's RFC 2217 client and Tervane against the same server: the same
// settings on the device and the same bytes both ways.
TEST_F(Ser2netTest, PyserialSeesTheSameBytesAndSettings) {
    if (!std::filesystem::exists(TERVANE_PYTHON)) GTEST_SKIP() << TERVANE_PYTHON << " is missing (tools/setup tests)";
    // No XON / XOFF here: the device would take those two bytes as flow control, not data.
    const Line line = Lines[1];
    const std::string url = server->url("rfc2217");

    TBlockSerial port;
    open(port, url);
    Configure(port, line);
    ASSERT_TRUE(AwaitTrue([&] { return OnPty(PtyLine(pty.master()), line); })) << PtyLine(pty.master());
    port.WriteText(AllBytes());
    const std::string tervaneSent = pty.receive(AllBytes().size());
    pty.send(AllBytes());
    const std::string tervaneGot = port.ReadText(static_cast<int32_t>(AllBytes().size()), Wait);
    port.Close();
    // The server puts the pty back as it found it once the client has gone.
    ASSERT_TRUE(AwaitTrue([&] { return !OnPty(PtyLine(pty.master()), line); }));

    ChildProcess client({TERVANE_PYTHON, TERVANE_PYSERIAL_CLIENT, url, std::to_string(line.baud),
                         std::to_string(line.dataBits), std::string(1, line.parity), line.stopBits == 0 ? "1" : "2",
                         line.softwareFlow ? "1" : "0", line.hardwareFlow ? "1" : "0"},
                        SIGKILL, ChildStreams::OutputAndErrors);
    ASSERT_EQ(client.readLine(10000), "ready");
    EXPECT_TRUE(AwaitTrue([&] { return OnPty(PtyLine(pty.master()), line); })) << PtyLine(pty.master());
    const std::string pyserialSent = pty.receive(AllBytes().size());
    pty.send(AllBytes());
    const std::string pyserialGot = client.readLine(10000);
    EXPECT_EQ(client.wait(10000), 0) << client.errorOutput();

    EXPECT_EQ(Hex(tervaneSent), Hex(AllBytes()));
    EXPECT_EQ(Hex(pyserialSent), Hex(AllBytes()));
    EXPECT_EQ(Hex(tervaneGot), pyserialGot);
    EXPECT_EQ(pyserialGot, Hex(AllBytes()));
}

// ---- a server of the test's own ---------------------------------------------

// The client's stream as a server reads it: data with IAC IAC made one
// byte, and each telnet subnegotiation whole (IAC SB ... IAC SE, escapes
// undone, without the frame).
struct ClientStream {
    std::string data;
    std::vector<std::string> subnegotiations;
    std::string pending;

    // Takes in bytes; calls answer for each whole subnegotiation.
    void take(const std::string& bytes, const std::function<void(const std::string&)>& answer) {
        pending += bytes;
        size_t at = 0;
        while (at < pending.size()) {
            const auto c = static_cast<unsigned char>(pending[at]);
            if (c != Iac) {
                data += pending[at++];
                continue;
            }
            if (at + 1 >= pending.size()) break;
            const auto command = static_cast<unsigned char>(pending[at + 1]);
            if (command == Iac) {
                data += pending[at];
                at += 2;
            } else if (command == Sb) {
                std::string body;
                size_t end = at + 2;
                bool whole = false;
                while (end + 1 < pending.size()) {
                    if (static_cast<unsigned char>(pending[end]) == Iac) {
                        if (static_cast<unsigned char>(pending[end + 1]) == Se) {
                            whole = true;
                            break;
                        }
                        ++end;  // IAC IAC inside
                    }
                    body += pending[end++];
                }
                if (!whole) break;
                subnegotiations.push_back(body);
                answer(body);
                at = end + 2;
            } else if (command >= Will) {
                if (at + 2 >= pending.size()) break;
                at += 3;
            } else {
                at += 2;
            }
        }
        pending.erase(0, at);
    }
};

void SendAll(int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;  // the client went: what it saw is the test's business
        done += static_cast<size_t>(n);
    }
}

// An RFC 2217 server on 127.0.0.1 for one client. On connecting it sends
// greeting; it then reads the client's stream until the client closes,
// answering every COM-PORT-OPTION request as a server does (the request's
// command plus 100 and its value, answerBaud in place of the rate asked for
// when set, the value last set for a query) unless silent, and once the
// client's data holds trigger, sends afterTrigger and closes, with a reset
// (RST) when reset.
class FakeServer {
public:
    struct Behaviour {
        std::string greeting = Bytes({Iac, Do, ComPort});
        bool silent = false;
        int32_t answerBaud = 0;
        std::string trigger;
        std::string afterTrigger;
        bool reset = false;
    };

    explicit FakeServer(Behaviour behaviour)
        : behaviour_(std::move(behaviour)), listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
            listen(listener_.get(), 1) != 0)
            throw std::system_error(errno, std::generic_category(), "listening on loopback");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeServer() { finish(); }
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    std::string url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }
    // Waits for the server to end (the client closed, or it closed itself);
    // then whether the client closed its end, and what it sent.
    bool finish() {
        if (thread_.joinable()) thread_.join();
        return clientClosed_;
    }
    // What the client sent so far.
    ClientStream stream() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stream_;
    }
    // How often the client sent the subnegotiation (its bytes between IAC SB and IAC SE).
    size_t requestCount(const std::string& body) {
        const ClientStream s = stream();
        return static_cast<size_t>(std::count(s.subnegotiations.begin(), s.subnegotiations.end(), body));
    }

private:
    void serve() {
        pollfd incoming{listener_.get(), POLLIN, 0};
        if (poll(&incoming, 1, 10000) != 1) return;
        sys::UniqueFd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (client.get() == -1) return;
        if (!behaviour_.silent) SendAll(client.get(), behaviour_.greeting);
        // The line as set, for the answers to queries (a request whose value is 0).
        std::map<char, std::string> line = {
            {1, Bytes({0, 0, 0x25, 0x80})}, {2, Bytes({8})}, {3, Bytes({1})}, {4, Bytes({1})}, {5, Bytes({1})}};
        const auto answer = [&](const std::string& body) {
            if (behaviour_.silent || body.size() < 3 || static_cast<unsigned char>(body[0]) != ComPort) return;
            const char code = body[1];
            std::string value = body.substr(2);
            // SET-CONTROL's values 0 to 3 are flow control; the rest is answered as asked.
            if (line.count(code) && (code != 5 || value[0] <= 3)) {
                if (value.find_first_not_of('\0') == std::string::npos) {
                    value = line[code];
                } else {
                    if (code == 1 && behaviour_.answerBaud != 0)
                        for (int i = 0; i < 4; ++i) value[i] = static_cast<char>(behaviour_.answerBaud >> (24 - 8 * i));
                    line[code] = value;
                }
            }
            std::string framed = Bytes({Iac, Sb, ComPort, code + 100});
            for (char c : value)
                framed += (static_cast<unsigned char>(c) == Iac) ? std::string(2, c) : std::string(1, c);
            SendAll(client.get(), framed + Bytes({Iac, Se}));
        };
        char buffer[4096];
        for (;;) {
            pollfd ready{client.get(), POLLIN, 0};
            if (poll(&ready, 1, 30000) != 1) return;
            const ssize_t n = recv(client.get(), buffer, sizeof buffer, 0);
            if (n <= 0) {
                clientClosed_ = n == 0;
                return;
            }
            bool triggered = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                stream_.take(std::string(buffer, static_cast<size_t>(n)), answer);
                triggered = !behaviour_.trigger.empty() && stream_.data.find(behaviour_.trigger) != std::string::npos;
            }
            if (triggered) {
                SendAll(client.get(), behaviour_.afterTrigger);
                if (behaviour_.reset) {
                    // Once the client has everything (a reset drops what is still
                    // unsent), closing without lingering sends the reset.
                    AwaitTrue([&] {
                        int queued = -1;
                        return ioctl(client.get(), SIOCOUTQ, &queued) == 0 && queued == 0;
                    });
                    const linger abort{1, 0};
                    setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                }
                return;  // closes the connection
            }
        }
    }

    Behaviour behaviour_;
    sys::UniqueFd listener_;
    int port_ = 0;
    std::mutex mutex_;
    ClientStream stream_;
    std::atomic<bool> clientClosed_ = false;
    std::thread thread_;
};

TEST(FakeServer, NegotiationNeverAnsweredTimesOut) {
    FakeServer::Behaviour silent;
    silent.silent = true;
    FakeServer server(silent);
    TBlockSerial port;
    port.Open(server.url());
    EXPECT_EQ(port.LastError(), ETIMEDOUT) << port.LastErrorText();
    EXPECT_FALSE(port.IsOpen());
    // The connection was given back, not left to the server.
    EXPECT_TRUE(server.finish());
}

TEST(FakeServer, UnknownOptionsAndSubnegotiationsAreIgnored) {
    const std::string garbage = Bytes({Iac, Will, 200, Iac, Do, 201, Iac, 241 /* NOP */, Iac, 249 /* GA */})  //
                                + Bytes({Iac, Sb, 201, 1, Iac, Iac, 2, Iac, Se})  // an option nobody asked for
                                + Bytes({Iac, Sb, ComPort, 250, 7, Iac, Se})      // a command RFC 2217 lacks
                                + Bytes({Iac, Sb, ComPort, 107, 0, Iac, Se})      // linestate mask answered
                                + Bytes({Iac, Sb, ComPort, 107, Iac, Se});        // one value short
    FakeServer::Behaviour noisy;
    noisy.greeting = garbage + Bytes({Iac, Do, ComPort}) + "ab" + Bytes({Iac, Iac}) + "c\r\n" + garbage + "d\r\n";
    FakeServer server(noisy);
    TBlockSerial port;
    port.Open(server.url());
    ASSERT_TRUE(port.IsOpen()) << port.LastErrorText();
    EXPECT_EQ(port.ReadLine(Wait), "ab" + Bytes({Iac}) + "c");
    EXPECT_EQ(port.ReadLine(Wait), "d");
    port.WriteText("x" + Bytes({Iac}) + "y");
    EXPECT_TRUE(AwaitTrue([&] { return server.stream().data == "x" + Bytes({Iac}) + "y"; }))
        << Hex(server.stream().data);
    port.Close();
    EXPECT_TRUE(server.finish());
}

// The requests as RFC 2217 frames them: SET-CONTROL (5), PURGE-DATA (12),
// SET-BAUDRATE (1), SET-DATASIZE (2), SET-PARITY (3), SET-STOPSIZE (4).
TEST(FakeServer, RequestsAreFramedAndTheServersAnswersKept) {
    FakeServer::Behaviour ownRate;
    ownRate.answerBaud = 57600;
    FakeServer server(ownRate);
    TBlockSerial port;
    port.Open(server.url());
    ASSERT_TRUE(port.IsOpen()) << port.LastErrorText();
    const struct {
        std::function<void()> call;
        std::vector<std::string> requests;
    } cases[] = {
        {[&] { port.SetRtsState(false); }, {Bytes({ComPort, 5, 12})}},
        {[&] { port.SetRtsState(true); }, {Bytes({ComPort, 5, 11})}},
        {[&] { port.SetDtrState(false); }, {Bytes({ComPort, 5, 9})}},
        {[&] { port.SetDtrState(true); }, {Bytes({ComPort, 5, 8})}},
        {[&] { port.SendBreak(0); }, {Bytes({ComPort, 5, 5}), Bytes({ComPort, 5, 6})}},
        {[&] { port.Discard(); }, {Bytes({ComPort, 12, 3})}},
        {[&] { port.Configure(9600, 7, 'E', 2, false, false); },
         {Bytes({ComPort, 1, 0, 0, 0x25, 0x80}), Bytes({ComPort, 2, 7}), Bytes({ComPort, 3, 3}),
          Bytes({ComPort, 4, 2})}},
        {[&] { port.Configure(0x12ff34, 8, 'S', 0, false, false); },  // IAC inside a request is doubled
         {Bytes({ComPort, 1, 0, 0x12, Iac, 0x34}), Bytes({ComPort, 3, 5}), Bytes({ComPort, 4, 1})}},
    };
    for (const auto& c : cases) {
        std::vector<size_t> before;
        for (const std::string& request : c.requests) before.push_back(server.requestCount(request));
        c.call();
        EXPECT_EQ(port.LastError(), ErrorNone) << port.LastErrorText();
        for (size_t i = 0; i < c.requests.size(); ++i)
            EXPECT_TRUE(AwaitTrue([&] { return server.requestCount(c.requests[i]) > before[i]; }))
                << Hex(c.requests[i]);
    }
    // The server answered every rate with its own: the port shows the server's.
    port.LoadLineSettings();
    EXPECT_EQ(port.LastError(), ErrorNone) << port.LastErrorText();
    EXPECT_EQ(port.LineSettings().BaudRate, 57600);
    EXPECT_EQ(port.LineSettings().DataBits, 8);
    port.Close();
    EXPECT_TRUE(server.finish());
}

// A server that closes after its last words, as one whose port is busy does:
// the words are read, then the hang-up. A reset (ser2net's close of a client
// whose offers it never read) marks the socket with POLLERR while the words
// are still unread, and fails the client's sends.
std::unique_ptr<FakeServer> SaysBusyAndCloses(TBlockSerial& port, bool reset) {
    FakeServer::Behaviour busy;
    busy.trigger = "go";
    busy.afterTrigger = "busy\r\n";
    busy.reset = reset;
    auto server = std::make_unique<FakeServer>(busy);
    port.Open(server->url());
    if (!port.IsOpen()) throw std::runtime_error(port.LastErrorText());
    port.WriteText("go");
    server->finish();
    // The close has reached the connection, unread words and all.
    if (!AwaitTrue([&] {
            pollfd ready{port.Handle(), POLLIN | POLLRDHUP, 0};
            return poll(&ready, 1, 0) == 1 && (ready.revents & (reset ? POLLERR : POLLRDHUP));
        }))
        throw std::runtime_error("the close did not arrive");
    return server;
}

void ExpectTheWordsThenTheHangUp(TBlockSerial& port) {
    EXPECT_EQ(port.ReadLine(Wait), "busy");
    EXPECT_EQ(port.ReadChunk(Wait), "");
    EXPECT_EQ(port.LastError(), EIO) << port.LastErrorText();
    EXPECT_TRUE(port.IsOpen());
}

TEST(FakeServer, AWaitFindsTheWordsBeforeTheClose) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        TBlockSerial port;
        const auto server = SaysBusyAndCloses(port, reset);
        // Twice: a wait on the socket, then one on the words taken from it.
        for (int wait = 0; wait < 2; ++wait) {
            EXPECT_TRUE(port.WaitReadable(Wait)) << "wait " << wait;
            EXPECT_EQ(port.LastError(), ErrorNone) << port.LastErrorText();
        }
        ExpectTheWordsThenTheHangUp(port);
    }
}

TEST(FakeServer, AWriteFailingOnAResetConnectionLeavesTheWordsBeforeIt) {
    TBlockSerial port;
    const auto server = SaysBusyAndCloses(port, true);
    port.WriteText("late");
    EXPECT_EQ(port.LastError(), EIO) << port.LastErrorText();
    ExpectTheWordsThenTheHangUp(port);
}

class HalfFrameTest : public ::testing::TestWithParam<std::string> {};

TEST_P(HalfFrameTest, ServerClosingAfterHalfAFrameTakesTheHangUpPath) {
    FakeServer::Behaviour halting;
    halting.trigger = "go";
    halting.afterTrigger = "xy" + GetParam();
    FakeServer server(halting);
    TBlockSerial port;
    port.Open(server.url());
    ASSERT_TRUE(port.IsOpen()) << port.LastErrorText();
    port.WriteText("go");
    EXPECT_EQ(port.ReadText(2, Wait), "xy");
    EXPECT_EQ(port.ReadChunk(Wait), "");
    EXPECT_EQ(port.LastError(), EIO) << port.LastErrorText();
    EXPECT_TRUE(port.IsOpen());
    port.Close();
    EXPECT_FALSE(port.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Tails, HalfFrameTest,
                         ::testing::Values(Bytes({Iac}), Bytes({Iac, Sb}), Bytes({Iac, Will}),
                                           Bytes({Iac, Sb, ComPort, 101, 0, 0}),
                                           Bytes({Iac, Sb, ComPort, 101, 0, 0, 0x25, 0x80, Iac})));

}  // namespace
}  // namespace tervane::test
