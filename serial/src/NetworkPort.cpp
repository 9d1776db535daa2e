// Ports on other machines: the name, the connection and the transport that
// carries a port's device operations over it.
#include "NetworkPort.h"

#include <asm/termbits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "Sys.h"
#include "Telnet.h"
#include "Transport.h"
#include "tervane/BlockSerial.h"
#include "tervane/ByteQueue.h"

namespace tervane {
namespace {

constexpr std::string_view TelnetScheme = "rfc2217://";
constexpr std::string_view SocketScheme = "socket://";

// A server that vanishes without closing (switched off, cable pulled) is
// noticed: an idle connection is probed after 10 s, every 5 s, and ends after
// 3 probes unanswered; data left unacknowledged for 30 s ends it too.
constexpr int KeepAliveIdleS = 10;
constexpr int KeepAliveIntervalS = 5;
constexpr int KeepAliveProbes = 3;
constexpr int UnacknowledgedLimitMs = 30000;
// As the kernel's break on a local device.
constexpr int64_t BreakNs = 250'000'000;
// How often a drain looks whether the server has taken everything.
constexpr int64_t DrainPollNs = 1'000'000;
// Bytes taken from the socket at once.
constexpr size_t ReceiveSize = 64 * 1024;
// Reads a discard drops at most, so that a server sending without pause cannot hold it.
constexpr int DiscardRounds = 16;
// How long closing waits for the server to close its side.
constexpr int CloseLimitMs = 1000;

// SET-CONTROL values (RFC 2217).
constexpr uint8_t NoFlowControl = 1;
constexpr uint8_t SoftwareFlowControl = 2;
constexpr uint8_t HardwareFlowControl = 3;
constexpr uint8_t BreakOn = 5;
constexpr uint8_t BreakOff = 6;
constexpr uint8_t DtrOn = 8;
constexpr uint8_t DtrOff = 9;
constexpr uint8_t RtsOn = 11;
constexpr uint8_t RtsOff = 12;
// PURGE-DATA: the server's receive and transmit buffers.
constexpr uint8_t PurgeBoth = 3;
// NOTIFY-MODEMSTATE bits of the lines' states.
constexpr uint8_t StateCts = 0x10;
constexpr uint8_t StateDsr = 0x20;
constexpr uint8_t StateRing = 0x40;
constexpr uint8_t StateCarrier = 0x80;

constexpr int OwnLines = ModemLineDtr | ModemLineRts;

// The milliseconds left until deadline, none below 0.
int TimeLeft(int64_t deadline) {
    return static_cast<int>(std::clamp<int64_t>(deadline - sys::calls().monotonicMs(), 0, INT_MAX));
}

// Waits for fd to become ready for events, a signal not ending the wait: as poll, up to deadline.
int PollUntil(int fd, short events, int64_t deadline) {
    pollfd watch{fd, events, 0};
    return sys::PollOnSignal(&watch, 1, TimeLeft(deadline));
}

int SetOption(int fd, int level, int name, int value) {
    return sys::calls().setsockopt(fd, level, name, &value, sizeof value);
}

// A connected socket to one address, blocking, or -1 with errno.
int ConnectTo(const sys::ResolvedAddress& address) {
    sys::UniqueFd fd(
        sys::calls().socket(address.family, address.type | SOCK_CLOEXEC | SOCK_NONBLOCK, address.protocol));
    if (fd.get() == -1) return -1;
    int failure = 0;
    // Made without blocking, so that an address that never answers costs ConnectLimitMs and no more.
    if (sys::calls().connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) == -1) {
        failure = errno;
        if (failure == EINPROGRESS || failure == EINTR) {
            const int ready = PollUntil(fd.get(), POLLOUT, sys::calls().monotonicMs() + ConnectLimitMs);
            socklen_t length = sizeof failure;
            if (ready == -1) failure = errno;
            else if (ready == 0) failure = ETIMEDOUT;
            else if (sys::calls().getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &failure, &length) == -1) failure = errno;
        }
    }
    if (failure == 0 &&
        (sys::calls().clearNonBlocking(fd.get()) == -1 || SetOption(fd.get(), IPPROTO_TCP, TCP_NODELAY, 1) == -1 ||
         SetOption(fd.get(), SOL_SOCKET, SO_KEEPALIVE, 1) == -1 ||
         SetOption(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, KeepAliveIdleS) == -1 ||
         SetOption(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, KeepAliveIntervalS) == -1 ||
         SetOption(fd.get(), IPPROTO_TCP, TCP_KEEPCNT, KeepAliveProbes) == -1 ||
         SetOption(fd.get(), IPPROTO_TCP, TCP_USER_TIMEOUT, UnacknowledgedLimitMs) == -1))
        failure = errno;
    if (failure != 0) {
        fd.reset();
        errno = failure;
        return -1;
    }
    return fd.release();
}

// A connected socket to the first of the host's addresses that takes the
// connection, or -1 with the errno of the last one tried.
int Connect(const TNetworkAddress& address) {
    std::vector<sys::ResolvedAddress> found;
    if (sys::calls().resolve(address.host.c_str(), address.port.c_str(), found) == -1) return -1;
    errno = ENXIO;
    for (const sys::ResolvedAddress& each : found) {
        const int fd = ConnectTo(each);
        if (fd != -1) return fd;
    }
    return -1;
}

void SetBits(uint32_t& word, uint32_t bits, bool on) { word = on ? word | bits : word & ~bits; }

void SetRate(TTermios& attributes, uint32_t rate) {
    attributes.c_cflag = (attributes.c_cflag & ~(CBAUD | CIBAUD)) | BOTHER;
    attributes.c_ispeed = attributes.c_ospeed = rate;
}

// A COM-PORT-OPTION request of the client.
std::string Request(uint8_t code, std::string_view value) {
    std::string payload(1, static_cast<char>(code));
    payload += value;
    return telnet::Subnegotiation(telnet::ComPort, payload);
}

std::string Request(uint8_t code, uint8_t value) {
    return Request(code, std::string_view(reinterpret_cast<const char*>(&value), 1));
}

std::string RateRequest(uint32_t rate) {
    const char value[4] = {static_cast<char>(rate >> 24), static_cast<char>(rate >> 16), static_cast<char>(rate >> 8),
                           static_cast<char>(rate)};
    return Request(telnet::SetBaudRate, std::string_view(value, 4));
}

// The line requests whose answers a settings exchange waits for, as bits of their codes.
constexpr uint32_t LineRequests = 1u << telnet::SetBaudRate | 1u << telnet::SetDataSize | 1u << telnet::SetParity |
                                  1u << telnet::SetStopSize | 1u << telnet::SetControl;

// The connection to a port on another machine, as the port's transport.
// Received data waits in received_ until read; commands of the server are
// handled as they are decoded, whichever operation reads them.
class TNetworkTransport final : public TTransport {
public:
    explicit TNetworkTransport(bool telnet) : telnet_(telnet) {
        // 9600 baud, 8 data bits, no parity, one stop bit, until told otherwise.
        attributes_.c_cflag = CS8 | CREAD | CLOCAL;
        SetRate(attributes_, 9600);
    }

    // Offers the options of RFC 2217 and waits for the server to accept
    // COM-PORT-OPTION: 0, or ETIMEDOUT when it does not within
    // ServerAnswerLimitMs, EPROTONOSUPPORT when it refuses, the errno of a
    // failing call. A connection that ends meanwhile is no failure here: what
    // the server sent before (a busy port's message) is read as data, then
    // reads fail as on a device that hung up.
    int Negotiate(int fd) {
        if (SendAll(fd, telnet::TOptions::Offers()) == -1 ||
            AwaitServer(fd, [this] { return options_.ComPortState() != telnet::TOptions::TComPort::Asked; }) == -1)
            return errno;
        if (options_.ComPortState() == telnet::TOptions::TComPort::Refused) return EPROTONOSUPPORT;
        // Every change of the input lines is to be notified.
        if (!ended_) SendAll(fd, Request(telnet::SetModemStateMask, 0xFF));
        return 0;
    }

    ssize_t read(int fd, void* buffer, size_t count) override {
        if (count == 0) return 0;
        while (received_.empty()) {
            if (ended_) return Ended();
            if (Receive(fd, 0) == -1) return -1;
        }
        const size_t n = std::min(count, received_.size());
        std::memcpy(buffer, received_.view().data(), n);
        received_.consume(n);
        return static_cast<ssize_t>(n);
    }

    ssize_t write(int fd, const void* buffer, size_t count) override {
        if (ended_) return Ended();
        const std::string_view data(static_cast<const char*>(buffer), count);
        if (telnet_ && data.find(static_cast<char>(telnet::Iac)) != std::string_view::npos) {
            // Sent whole: a part of the escaped bytes would not say how many of the caller's went.
            escaped_.clear();
            telnet::AppendEscaped(data, escaped_);
            return SendAll(fd, escaped_) == -1 ? -1 : static_cast<ssize_t>(count);
        }
        const ssize_t sent = sys::calls().send(fd, buffer, count, MSG_NOSIGNAL);
        if (sent == -1 && errno != EINTR && errno != EAGAIN) return Ended();
        return sent;
    }

    int inputPending(int fd, int* count) override {
        if (received_.empty() && !ended_) Receive(fd, MSG_DONTWAIT);
        if (received_.empty() && ended_) return Ended();
        *count = static_cast<int>(std::min<size_t>(received_.size(), INT_MAX));
        return 0;
    }

    int poll(int fd, pollfd* fds, nfds_t count, int timeoutMs) override {
        pollfd* own = std::find_if(fds, fds + count, [fd](const pollfd& each) { return each.fd == fd; });
        if (own == fds + count || !(own->events & POLLIN)) return sys::calls().poll(fds, count, timeoutMs);
        // Data waiting here, or the connection's end, is readable at once,
        // whatever the socket shows: a reset (POLLERR) is for the reads after the data.
        if (!received_.empty() || ended_) {
            const int others = sys::calls().poll(fds, count, 0);
            if (others == -1) return -1;
            own->revents = POLLIN;
            return static_cast<int>(
                std::count_if(fds, fds + count, [](const pollfd& each) { return each.revents != 0; }));
        }
        const int64_t deadline = sys::calls().monotonicMs() + timeoutMs;
        for (;;) {
            const int ready = sys::calls().poll(fds, count, timeoutMs);
            if (ready <= 0 || (own->revents & ~(POLLIN | POLLERR | POLLHUP)) || ready > 1) return ready;
            // Readable socket: data, the end, or the server's commands alone,
            // which are no input: then the wait goes on for the time left. A
            // reset one (POLLERR, POLLHUP) still holds the data the server
            // sent before the reset: that is read first, as a device's input
            // before its hang-up, and the reset fails the read after it.
            const short flags = own->revents;
            Receive(fd, MSG_DONTWAIT);
            if (!received_.empty() || ended_) {
                own->revents = POLLIN;
                return ready;
            }
            if (flags != POLLIN) return ready;
            own->revents = 0;
            if (timeoutMs > 0) timeoutMs = TimeLeft(deadline);
            if (timeoutMs == 0) return 0;
        }
    }

    int getAttributes(int fd, TTermios* attributes) override {
        if (telnet_) {
            // A request with the value 0 asks the server for the current one.
            if (ended_) return Ended();
            const std::string queries = RateRequest(0) + Request(telnet::SetDataSize, 0) +
                                        Request(telnet::SetParity, 0) + Request(telnet::SetStopSize, 0) +
                                        Request(telnet::SetControl, 0);
            if (Exchange(fd, queries) == -1) return -1;
        }
        *attributes = attributes_;
        return 0;
    }

    int setAttributes(int fd, const TTermios* attributes) override {
        if (telnet_ && ended_) return Ended();
        attributes_ = *attributes;
        if (!telnet_) return 0;
        const uint32_t cflag = attributes->c_cflag;
        uint8_t parity = 1;  // none
        if (cflag & PARENB) parity = (cflag & CMSPAR) ? ((cflag & PARODD) ? 4 : 5) : ((cflag & PARODD) ? 2 : 3);
        uint8_t flow = NoFlowControl;
        if (cflag & CRTSCTS) flow = HardwareFlowControl;
        else if (attributes->c_iflag & (IXON | IXOFF)) flow = SoftwareFlowControl;
        const uint8_t dataBits = (cflag & CSIZE) == CS5   ? 5
                                 : (cflag & CSIZE) == CS6 ? 6
                                 : (cflag & CSIZE) == CS7 ? 7
                                                          : 8;
        const std::string requests = RateRequest(static_cast<uint32_t>(RateOfAttributes(*attributes))) +
                                     Request(telnet::SetDataSize, dataBits) + Request(telnet::SetParity, parity) +
                                     Request(telnet::SetStopSize, (cflag & CSTOPB) ? 2 : 1) +
                                     Request(telnet::SetControl, flow);
        return Exchange(fd, requests);
    }

    int getExactAttributes(int fd, TTermios* attributes) override { return getAttributes(fd, attributes); }
    int setExactAttributes(int fd, const TTermios* attributes) override { return setAttributes(fd, attributes); }

    int getModemLines(int fd, int* lines) override {
        if (!telnet_) return NoModemLines();
        // A notification waiting behind no data is taken in; one behind data comes with it.
        if (received_.empty() && !ended_) Receive(fd, MSG_DONTWAIT);
        *lines = lines_;
        return 0;
    }

    int setModemLines(int fd, const int* lines) override {
        if (!telnet_) return NoModemLines();
        if (ended_) return Ended();
        // Only a change is sent; the server does not answer it.
        std::string requests;
        const int own = *lines & OwnLines;
        if (sentLines_ == -1 || ((own ^ sentLines_) & ModemLineDtr))
            requests += Request(telnet::SetControl, (own & ModemLineDtr) ? DtrOn : DtrOff);
        if (sentLines_ == -1 || ((own ^ sentLines_) & ModemLineRts))
            requests += Request(telnet::SetControl, (own & ModemLineRts) ? RtsOn : RtsOff);
        sentLines_ = own;
        lines_ = (lines_ & ~OwnLines) | own;
        return SendAll(fd, requests);
    }

    int breakOrDrain(int fd, int argument) override {
        if (ended_) return Ended();
        if (argument != 0) {
            // RFC 2217 has no drain: what the server has taken is all that can be known.
            for (;;) {
                int queued = 0;
                if (sys::calls().outputPending(fd, &queued) == -1) return -1;
                if (queued == 0) return 0;
                sys::calls().sleepNs(DrainPollNs);
            }
        }
        if (!telnet_) return NoModemLines();
        if (SendAll(fd, Request(telnet::SetControl, BreakOn)) == -1) return -1;
        sys::calls().sleepNs(BreakNs);
        return SendAll(fd, Request(telnet::SetControl, BreakOff));
    }

    int flush(int fd, int) override {
        if (ended_) return Ended();
        if (telnet_ && SendAll(fd, Request(telnet::PurgeData, PurgeBoth)) == -1) return -1;
        // What has come already is dropped, as a device drops its input queue.
        received_.clear();
        for (int round = 0; round < DiscardRounds && !ended_ && Receive(fd, MSG_DONTWAIT) > 0; ++round)
            received_.clear();
        return 0;
    }

    void release(int fd) override {
        // Closed with unread bytes, a connection is reset, which may drop
        // what is still on its way to the server: the sending side is ended
        // first, and what the server sends until it closes too is dropped.
        if (ended_) return;
        sys::calls().shutdown(fd, SHUT_WR);
        const int64_t deadline = sys::calls().monotonicMs() + CloseLimitMs;
        while (!ended_ && PollUntil(fd, POLLIN, deadline) > 0) {
            if (Receive(fd, MSG_DONTWAIT) == -1 && errno != EAGAIN) break;
            received_.clear();
        }
    }

private:
    static int Ended() {
        errno = EIO;
        return -1;
    }
    static int NoModemLines() {
        errno = ENOTTY;
        return -1;
    }
    // Receiving failed: from now on as a connection that ended.
    int Broken() {
        ended_ = true;
        return Ended();
    }

    // One receive from the socket, its data kept and its commands handled:
    // recv's result; a failure other than EAGAIN or EINTR ends the connection (EIO).
    ssize_t Receive(int fd, int flags) {
        char* room = received_.reserve(ReceiveSize);
        const ssize_t got = sys::calls().recv(fd, room, ReceiveSize, flags);
        if (got <= 0) {
            received_.commit(ReceiveSize, 0);
            if (got == 0) ended_ = true;
            else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Broken();
            return got;
        }
        if (!telnet_) {
            received_.commit(ReceiveSize, static_cast<size_t>(got));
            return got;
        }
        commands_.clear();
        received_.commit(ReceiveSize, decoder_.Decode(room, static_cast<size_t>(got), commands_));
        for (const telnet::TCommand& command : commands_) Handle(fd, command);
        return got;
    }

    void Handle(int fd, const telnet::TCommand& command) {
        if (command.verb != telnet::Sb) {
            const std::string answer = options_.Answer(command.verb, command.option);
            if (!answer.empty()) SendAll(fd, answer);
        } else if (command.option == telnet::ComPort && !command.payload.empty()) {
            Answered(static_cast<uint8_t>(command.payload[0]), std::string_view(command.payload).substr(1));
        }
    }

    // A server's COM-PORT-OPTION message; one of an unknown kind or size is ignored.
    void Answered(uint8_t code, std::string_view value) {
        if (code == telnet::ServerOffset + telnet::SetBaudRate) {
            if (value.size() != 4) return;
            uint32_t rate = 0;
            for (char byte : value) rate = rate << 8 | static_cast<uint8_t>(byte);
            SetRate(attributes_, rate);
        } else if (value.size() != 1) {
            return;
        }
        const auto byte = static_cast<uint8_t>(value.front());
        uint32_t& cflag = attributes_.c_cflag;
        switch (code) {
            case telnet::ServerOffset + telnet::SetBaudRate: break;
            case telnet::ServerOffset + telnet::SetDataSize:
                if (byte < 5 || byte > 8) return;
                cflag = (cflag & ~CSIZE) | (byte == 5 ? CS5 : byte == 6 ? CS6 : byte == 7 ? CS7 : CS8);
                break;
            case telnet::ServerOffset + telnet::SetParity:
                if (byte < 1 || byte > 5) return;
                SetBits(cflag, PARENB, byte != 1);
                SetBits(cflag, PARODD, byte == 2 || byte == 4);
                SetBits(cflag, CMSPAR, byte >= 4);
                break;
            case telnet::ServerOffset + telnet::SetStopSize:
                if (byte < 1 || byte > 3) return;
                SetBits(cflag, CSTOPB, byte != 1);
                break;
            case telnet::ServerOffset + telnet::SetControl:
                // Only the answer about flow control is awaited; the others change nothing here.
                if (byte < NoFlowControl || byte > HardwareFlowControl) return;
                SetBits(cflag, CRTSCTS, byte == HardwareFlowControl);
                SetBits(attributes_.c_iflag, IXON | IXOFF | IXANY, byte == SoftwareFlowControl);
                break;
            case telnet::ServerOffset + telnet::NotifyModemState:
                lines_ = (lines_ & OwnLines) | ((byte & StateCts) ? ModemLineCts : 0) |
                         ((byte & StateDsr) ? ModemLineDsr : 0) | ((byte & StateRing) ? ModemLineRing : 0) |
                         ((byte & StateCarrier) ? ModemLineCarrier : 0);
                return;
            default: return;
        }
        awaited_ &= ~(1u << (code - telnet::ServerOffset));
    }

    // Sends requests of line settings and waits for the server's answer to each.
    int Exchange(int fd, const std::string& requests) {
        awaited_ = LineRequests;
        if (SendAll(fd, requests) == -1 || AwaitServer(fd, [this] { return awaited_ == 0; }) == -1) return -1;
        return awaited_ == 0 ? 0 : Ended();
    }

    // Reads from the server until done() holds or the connection ends: 0, or
    // -1 with ETIMEDOUT once ServerAnswerLimitMs have passed, or poll's errno.
    int AwaitServer(int fd, const std::function<bool()>& done) {
        const int64_t deadline = sys::calls().monotonicMs() + ServerAnswerLimitMs;
        while (!done() && !ended_) {
            const int ready = PollUntil(fd, POLLIN, deadline);
            if (ready == -1) return -1;
            if (ready == 0) {
                errno = ETIMEDOUT;
                return -1;
            }
            Receive(fd, MSG_DONTWAIT);
        }
        return 0;
    }

    // A failed send fails with EIO but leaves reading alone: a connection the
    // server reset still holds the data it sent before, which reads hand out
    // before the receiving side ends too.
    int SendAll(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t sent =
                sys::RetryOnSignal([&] { return sys::calls().send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
            if (sent == -1) return Ended();
            bytes.remove_prefix(static_cast<size_t>(sent));
        }
        return 0;
    }

    const bool telnet_;
    telnet::TDecoder decoder_;
    telnet::TOptions options_;
    std::vector<telnet::TCommand> commands_;
    TByteQueue received_;
    std::string escaped_;
    // The server closed the connection, or it failed: reads hand out what
    // came before, then every operation fails with EIO.
    bool ended_ = false;
    // As last set, with the server's answers applied.
    TTermios attributes_{};
    uint32_t awaited_ = 0;  // the line requests not answered yet, as bits of their codes
    // DTR and RTS as last set, the input lines as last notified. The server
    // has just opened its device, which raises DTR and RTS.
    int lines_ = OwnLines;
    int sentLines_ = -1;  // DTR and RTS as last sent; -1 before the first
};

}  // namespace

bool IsNetworkName(std::string_view name) { return name.starts_with(TelnetScheme) || name.starts_with(SocketScheme); }

std::optional<TNetworkAddress> ParseNetworkName(std::string_view name) {
    TNetworkAddress address;
    address.telnet = name.starts_with(TelnetScheme);
    if (!address.telnet && !name.starts_with(SocketScheme)) return std::nullopt;
    std::string_view rest = name.substr(address.telnet ? TelnetScheme.size() : SocketScheme.size());
    const size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = rest.substr(0, colon);
    const std::string_view port = rest.substr(colon + 1);
    if (host.starts_with('[') && host.ends_with(']')) {
        host = host.substr(1, host.size() - 2);
        if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    } else if (host.find_first_of(":[]") != std::string_view::npos) {
        return std::nullopt;
    }
    // A NUL byte would end the name early for the resolver.
    if (host.empty() || host.find('\0') != std::string_view::npos) return std::nullopt;
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    const int number = std::stoi(std::string(port));
    if (number < 1 || number > 65535) return std::nullopt;
    address.host = host;
    address.port = port;
    return address;
}

bool TBlockSerial::TakeConnection() {
    const std::optional<TNetworkAddress> address = ParseNetworkName(device_);
    if (!address) {
        RaiseError(ErrorBadParameter);
        return false;
    }
    sys::UniqueFd fd(Connect(*address));
    int32_t failure = fd.get() == -1 ? errno : ErrorNone;
    auto transport = std::make_unique<TNetworkTransport>(address->telnet);
    if (failure == ErrorNone && address->telnet) failure = transport->Negotiate(fd.get());
    if (failure != ErrorNone) {
        RaiseError(failure);
        return false;
    }
    transport_ = std::move(transport);
    HeldLock none;
    Hold(fd.release(), none);
    return true;
}

}  // namespace tervane
