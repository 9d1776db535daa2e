#include "Pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace tervane::test {

Pty::Pty() {
    char name[256] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) == -1)
        throw std::system_error(errno, std::generic_category(), "openpty");
    slavePath_ = name;
    termios raw{};
    tcgetattr(slave_, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave_, TCSANOW, &raw);
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
}

Pty::~Pty() {
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
}

void Pty::send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
        if (n == -1 && errno == EINTR) continue;
        if (n == -1) throw std::system_error(errno, std::generic_category(), "write to pty master");
        done += static_cast<size_t>(n);
    }
}

std::string Pty::receive(size_t count, int timeoutMs) {
    std::string out;
    char buffer[65536];
    while (out.size() < count) {
        pollfd p{master_, POLLIN, 0};
        int ready = poll(&p, 1, timeoutMs);
        if (ready == -1 && errno == EINTR) continue;
        if (ready <= 0 || !(p.revents & POLLIN)) break;
        size_t want = std::min(sizeof buffer, count - out.size());
        ssize_t n = read(master_, buffer, want);
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

void Pty::hangUp() {
    if (master_ >= 0) close(master_);
    master_ = -1;
}

}  // namespace tervane::test
