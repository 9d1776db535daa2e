// The limit of this machine: plain read/write/poll on the slave, raw 8N1,
// VMIN 1 VTIME 0, and a hand-written buffered CR LF splitter for lines. Given
// "socket://HOST:PORT" (tools/run-benchmarks --network), the same on a TCP
// connection with TCP_NODELAY: the limit of a port on another machine.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "SubjectMain.h"

namespace tervane::bench {
namespace {

class RawPort {
public:
    explicit RawPort(const std::string& device) {
        const std::string scheme = "socket://";
        if (device.rfind(scheme, 0) == 0) {
            fd_ = Connect(device.substr(scheme.size()));
            return;
        }
        fd_ = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ == -1) throw std::system_error(errno, std::generic_category(), "open " + device);
        termios t{};
        tcgetattr(fd_, &t);
        cfmakeraw(&t);
        cfsetspeed(&t, B115200);
        // CLOCAL ignores the modem status lines and CREAD turns the receiver on.
        t.c_cflag |= CLOCAL | CREAD;
        // With VMIN 1 and VTIME 0 a read returns as soon as one byte is there.
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        if (tcsetattr(fd_, TCSANOW, &t) == -1) throw std::system_error(errno, std::generic_category(), "tcsetattr");
    }
    ~RawPort() { close(fd_); }

    // Gathers n bytes from as many reads as it takes; each read may throw after TimeoutMs of
    // silence.
    void readBlock(char* to, size_t n) {
        Counted([&] {
            for (size_t got = 0; got < n;) got += readSome(to + got, n - got);
        });
    }

    void writeBlock(const char* from, size_t n) {
        for (size_t done = 0; done < n;) {
            ssize_t k = write(fd_, from + done, n - done);
            if (k == -1 && errno == EINTR) continue;
            if (k <= 0) throw std::system_error(errno, std::generic_category(), "write");
            done += static_cast<size_t>(k);
        }
    }

    // The view points into buffer_ and holds only until the next read.
    std::string_view readLine() {
        return Counted([&] { return splitLine(); });
    }

private:
    // A TCP connection to "HOST:PORT".
    static int Connect(const std::string& address) {
        // The last colon splits host from port, so colons inside the host part stay in the host.
        const size_t colon = address.rfind(':');
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (colon == std::string::npos ||
            getaddrinfo(address.substr(0, colon).c_str(), address.substr(colon + 1).c_str(), &hints, &found) != 0)
            throw std::runtime_error("cannot resolve " + address);
        const int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
        // connect is not tried when socket failed; errno then still tells why.
        const int ok = fd == -1 ? -1 : connect(fd, found->ai_addr, found->ai_addrlen);
        freeaddrinfo(found);
        if (ok == -1) throw std::system_error(errno, std::generic_category(), "connect " + address);
        const int one = 1;
        // Small writes go out at once instead of being held back to be joined.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return fd;
    }

    // The buffer holds [begin_, end_); scanned_ marks how far a CR LF was
    // looked for, so a long line is searched once.
    std::string_view splitLine() {
        for (;;) {
            // Scanning resumes at scanned_, so bytes already searched are not searched again; the
            // length end_ - at - 1 leaves room for the LF after any CR found. With "ab\r\nx" in
            // [0, 5): the CR is at 2, byte 3 is LF, the line is "ab" and begin_ becomes 4.
            for (size_t at = std::max(scanned_, begin_); at + 1 < end_;) {
                auto* cr = static_cast<char*>(std::memchr(buffer_.data() + at, '\r', end_ - at - 1));
                if (cr == nullptr) break;
                at = static_cast<size_t>(cr - buffer_.data());
                if (buffer_[at + 1] == '\n') {
                    std::string_view line(buffer_.data() + begin_, at - begin_);
                    begin_ = scanned_ = at + 2;
                    return line;
                }
                // A CR without an LF after it belongs to the line.
                ++at;
            }
            // The last byte may be a CR whose LF is still to come, so it is searched again.
            scanned_ = end_ > 0 ? end_ - 1 : 0;
            // Moves the unfinished line to the front, freeing room to read into.
            if (begin_ > 0) {
                std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
                scanned_ -= std::min(scanned_, begin_);
                end_ -= begin_;
                begin_ = 0;
            }
            // Still full after that: the line is longer than the buffer, so the buffer doubles.
            if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
            end_ += readSome(buffer_.data() + end_, buffer_.size() - end_);
        }
    }

    // Polls first so a silent peer throws after TimeoutMs instead of blocking forever; both calls
    // retry on EINTR, and a read of zero bytes, as when the peer closed, throws too.
    size_t readSome(char* to, size_t n) {
        pollfd p{fd_, POLLIN, 0};
        int ready;
        while ((ready = poll(&p, 1, TimeoutMs)) == -1 && errno == EINTR) {
        }
        if (ready <= 0) throw std::runtime_error("time-out");
        ssize_t k;
        while ((k = read(fd_, to, n)) == -1 && errno == EINTR) {
        }
        if (k <= 0) throw std::system_error(errno, std::generic_category(), "read");
        return static_cast<size_t>(k);
    }

    int fd_ = -1;
    std::string buffer_ = std::string(Block, '\0');
    size_t begin_ = 0, end_ = 0, scanned_ = 0;
};

}  // namespace
}  // namespace tervane::bench

int main(int argc, char** argv) { return tervane::bench::SubjectMain<tervane::bench::RawPort>(argc, argv); }
