/*
 * Opens a pty pair, keeps the raw-mode slave open beside the master, and writes and reads the
 * peer's side on the master; failures throw std::system_error.
 */
#include "Pty.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace tervane::test {

namespace {

int OpenMaster() {
    sys::UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    // Both grantpt and unlockpt must succeed before the slave opens; a throw here closes the
    // master through the UniqueFd.
    if (master.get() == -1 || grantpt(master.get()) == -1 || unlockpt(master.get()) == -1)
        throw std::system_error(errno, std::generic_category(), "posix_openpt");
    return master.release();
}

std::string SlavePath(int master) {
    char name[256] = {};
    // ptsname_r returns the error instead of setting errno.
    if (const int error = ptsname_r(master, name, sizeof name); error != 0)
        throw std::system_error(error, std::generic_category(), "ptsname");
    return name;
}

int OpenSlave(const std::string& path) {
    const int slave = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave == -1) throw std::system_error(errno, std::generic_category(), "opening " + path);
    return slave;
}

}  // namespace

// Members build in declared order: slavePath_ comes from master_ before slave_ opens it.
Pty::Pty() : master_(OpenMaster()), slavePath_(SlavePath(master_.get())), slave_(OpenSlave(slavePath_)) {
    termios raw{};
    tcgetattr(slave_.get(), &raw);
    // Raw mode stops the terminal from echoing or changing the bytes tests pass.
    cfmakeraw(&raw);
    tcsetattr(slave_.get(), TCSANOW, &raw);
}

void Pty::send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(master_.get(), bytes.data() + done, bytes.size() - done);
        // A write cut short by a signal is retried; a partial write loops on for the rest.
        if (n == -1 && errno == EINTR) continue;
        if (n == -1) throw std::system_error(errno, std::generic_category(), "write to pty master");
        done += static_cast<size_t>(n);
    }
}

std::string Pty::receive(size_t count, int timeoutMs) {
    std::string out;
    char buffer[65536];
    while (out.size() < count) {
        pollfd p{master_.get(), POLLIN, 0};
        int ready = poll(&p, 1, timeoutMs);
        if (ready == -1 && errno == EINTR) continue;
        // A timeout, error or hang-up ends the loop, so fewer than count bytes may return.
        if (ready <= 0 || !(p.revents & POLLIN)) break;
        size_t want = std::min(sizeof buffer, count - out.size());
        ssize_t n = read(master_.get(), buffer, want);
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

void Pty::hangUp() { master_.reset(); }

int Rs485RequestError() {
    Pty pty;
    const int fd = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd == -1) throw std::system_error(errno, std::generic_category(), "open " + pty.slavePath());
    serial_rs485 settings{};
    // Zero when the pty accepts the request.
    const int error = ::ioctl(fd, TIOCGRS485, &settings) == -1 ? errno : 0;
    ::close(fd);
    return error;
}

}  // namespace tervane::test
