/*
 * Plays the far end of a pty. ServePeer polls a stop descriptor, the master and, in stdio mode,
 * standard input. Bytes read from the master gather in pending, and Respond turns every complete
 * unit there into a reply queued in answer, which is written whenever the master is writable. Each
 * responder removes only complete units from pending and leaves a partial one for the next read.
 * Echo returns whole lines, modem answers AT commands, framing returns length-prefixed frames, and
 * stdio copies the master to standard output and standard input to the master.
 */
#include "Peer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace tervane::tools {
namespace {

// errno is read at the throw, so this must follow the failing call directly.
[[noreturn]] void ThrowSystemError(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Everything up to and including the last CR LF: "a\r\nb\r\nc" returns "a\r\nb\r\n" and keeps "c".
std::string RespondEcho(std::string& pending) {
    const size_t end = pending.rfind("\r\n");
    if (end == std::string::npos) return {};
    std::string lines = pending.substr(0, end + 2);
    pending.erase(0, end + 2);
    return lines;
}

// Only the digits count, so "ATDT555" and "ATD 5-55" both give BUSY. Any other number, an empty
// one included, connects.
std::string DialResult(std::string_view dialled) {
    std::string number;
    for (char c : dialled)
        if (std::isdigit(static_cast<unsigned char>(c))) number += c;
    if (number == "555") return "BUSY";
    if (number == "000") return "NO CARRIER";
    return "CONNECT 115200";
}

// Compared on an uppercased copy, so "at" gives OK. Only the first letter after AT is checked:
// "ATQ0V1" is OK, "ATB" is ERROR, and text without AT is ERROR.
std::string ModemResult(const std::string& command) {
    std::string upper;
    for (char c : command) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!upper.starts_with("AT")) return "ERROR";
    const std::string_view rest = std::string_view(upper).substr(2);
    if (rest.empty()) return "OK";
    if (rest.front() == 'D') return DialResult(rest.substr(1));
    return std::string_view("AEHILMOQSVXZ&").find(rest.front()) != std::string_view::npos ? "OK" : "ERROR";
}

// A command ends at CR and is echoed before its result: "AT\r" gives "AT\r\n\r\nOK\r\n". Bare CRs
// yield nothing, and text after the last CR waits.
std::string RespondModem(std::string& pending) {
    std::string answer;
    for (size_t end; (end = pending.find('\r')) != std::string::npos;) {
        std::string command = pending.substr(0, end);
        pending.erase(0, end + 1);
        // The LF of a command sent with CR LF arrives in front of the next one.
        command.erase(0, command.find_first_not_of('\n'));
        if (command.empty()) continue;
        answer += command + "\r\n\r\n" + ModemResult(command) + "\r\n";
    }
    return answer;
}

// A frame is a 4-byte little-endian length, then that many bytes, and it is returned whole, header
// included. 03 00 00 00 'a' 'b' 'c' is a 7-byte frame. A zero or negative length is a bare 4-byte
// header, and a frame not yet complete waits.
std::string RespondFraming(std::string& pending) {
    std::string answer;
    while (pending.size() >= 4) {
        uint32_t field = 0;
        for (int i = 3; i >= 0; --i) field = field << 8 | static_cast<uint8_t>(pending[static_cast<size_t>(i)]);
        const auto length = static_cast<int32_t>(field);
        const size_t frame = 4 + (length > 0 ? static_cast<size_t>(length) : 0);
        if (pending.size() < frame) break;
        answer.append(pending, 0, frame);
        pending.erase(0, frame);
    }
    return answer;
}

// Writes all of data to a blocking descriptor.
void WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = write(fd, data.data(), data.size());
        // EINTR leaves data as it is and the write is retried.
        if (n == -1 && errno != EINTR) ThrowSystemError("write to standard output");
        if (n > 0) data.remove_prefix(static_cast<size_t>(n));
    }
}

// Keeps the master non-blocking while the peer runs, and restores its flags after.
class NonBlocking {
public:
    // The flags are read once, so the destructor restores exactly those. If either fcntl fails,
    // the constructor throws and the destructor never runs.
    explicit NonBlocking(int fd) : fd_(fd), flags_(fcntl(fd, F_GETFL)) {
        if (flags_ == -1 || fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK) == -1) ThrowSystemError("pty master flags");
    }
    ~NonBlocking() { fcntl(fd_, F_SETFL, flags_); }
    NonBlocking(const NonBlocking&) = delete;
    NonBlocking& operator=(const NonBlocking&) = delete;

private:
    int fd_;
    int flags_;
};

}  // namespace

// Names are exact and case-sensitive; any other name gives nullopt.
std::optional<PeerMode> ParsePeerMode(std::string_view name) {
    if (name == "echo") return PeerMode::Echo;
    if (name == "modem") return PeerMode::Modem;
    if (name == "framing") return PeerMode::Framing;
    if (name == "stdio") return PeerMode::Stdio;
    return std::nullopt;
}

// Stdio leaves pending as it is and returns nothing.
std::string Respond(PeerMode mode, std::string& pending) {
    switch (mode) {
        case PeerMode::Echo: return RespondEcho(pending);
        case PeerMode::Modem: return RespondModem(pending);
        case PeerMode::Framing: return RespondFraming(pending);
        case PeerMode::Stdio: break;
    }
    return {};
}

// Returns only when stopFd reports any event, and throws on any other failure. In both cases the
// master gets its flags back through nonBlocking.
void ServePeer(int master, PeerMode mode, int stopFd) {
    NonBlocking nonBlocking(master);
    std::string pending;
    std::string answer;
    char buffer[65536];
    // poll passes over a negative descriptor: standard input is watched in
    // stdio mode until it ends.
    int input = mode == PeerMode::Stdio ? STDIN_FILENO : -1;
    for (;;) {
        // POLLOUT is asked for only while there is something to write; otherwise poll would return
        // at once on every pass over an idle, writable master.
        pollfd fds[3] = {{stopFd, POLLIN, 0},
                         {master, static_cast<short>(POLLIN | (answer.empty() ? 0 : POLLOUT)), 0},
                         {input, POLLIN, 0}};
        if (poll(fds, 3, -1) == -1) {
            if (errno == EINTR) continue;
            ThrowSystemError("poll");
        }
        // Stop wins over everything else, so an answer not yet written is dropped.
        if (fds[0].revents != 0) return;
        if (fds[2].revents != 0) {
            const ssize_t n = read(input, buffer, sizeof buffer);
            if (n == -1 && errno != EAGAIN && errno != EINTR) ThrowSystemError("read from standard input");
            // At end of input, the descriptor turns negative, and poll stops watching it.
            if (n == 0) input = -1;
            if (n > 0) answer.append(buffer, static_cast<size_t>(n));
        }
        // The master is non-blocking, so a read that finds nothing returns EAGAIN and is passed
        // over. A hang-up is acted on only once nothing is left to read.
        if (fds[1].revents & POLLIN) {
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n == -1 && errno != EAGAIN && errno != EINTR) ThrowSystemError("read from pty master");
            if (n > 0 && mode == PeerMode::Stdio) {
                WriteAll(STDOUT_FILENO, std::string_view(buffer, static_cast<size_t>(n)));
            } else if (n > 0) {
                pending.append(buffer, static_cast<size_t>(n));
                answer += Respond(mode, pending);
            }
        } else if (fds[1].revents & (POLLHUP | POLLERR)) {
            // Only when nobody holds the slave open: the device is gone.
            throw std::system_error(EIO, std::generic_category(), "pty hung up");
        }
        if (fds[1].revents & POLLOUT) {
            // A partial write removes only what was written; the rest waits for the next POLLOUT.
            const ssize_t n = write(master, answer.data(), answer.size());
            if (n == -1 && errno != EAGAIN && errno != EINTR) ThrowSystemError("write to pty master");
            if (n > 0) answer.erase(0, static_cast<size_t>(n));
        }
    }
}

}  // namespace tervane::tools
