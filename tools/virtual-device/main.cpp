// tervane-virtual-device: a serial device without hardware, for trying the
// terminal and the library. It makes a pseudo-terminal, publishes its slave
// under the path given (a symbolic link) and plays a peer on the master until
// it is stopped with SIGINT or SIGTERM. The link is removed on the way out.
#include <pty.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "Peer.h"
#include "Sys.h"
#include "tervane/BlockSerial.h"

namespace {

using tervane::sys::UniqueFd;
using tervane::tools::PeerMode;

constexpr const char* Usage =
    "usage: tervane-virtual-device [--mode echo|modem|framing|stdio] PATH\n"
    "       tervane-virtual-device --help | --version\n"
    "  Publishes a pseudo-terminal at PATH (a symbolic link; an existing PATH is\n"
    "  never replaced) and answers on it until stopped with Ctrl-C or SIGTERM.\n"
    "  echo:    every line ended by CR LF comes back\n"
    "  modem:   AT commands ended by CR are echoed and answered OK or ERROR;\n"
    "           ATD<number> answers CONNECT 115200, BUSY for 555, NO CARRIER for 000\n"
    "  framing: every length-prefixed block or stream comes back\n"
    "  stdio:   what arrives goes to standard output, standard input is sent\n";

// The symbolic link at path while it lives. symlink() fails on any existing
// path, so nothing is ever replaced; the link is removed only while it still
// points at the slave, so a path that someone else has taken over stays.
class PublishedLink {
public:
    PublishedLink(std::string path, std::string target) : path_(std::move(path)), target_(std::move(target)) {
        if (symlink(target_.c_str(), path_.c_str()) == -1) {
            if (errno == EEXIST)
                throw std::runtime_error(path_ + " exists already and is left as it is; choose another path");
            throw std::system_error(errno, std::generic_category(), "cannot create the link " + path_);
        }
    }
    ~PublishedLink() {
        char buffer[4096];
        const ssize_t n = readlink(path_.c_str(), buffer, sizeof buffer);
        if (n >= 0 && std::string(buffer, static_cast<size_t>(n)) == target_) unlink(path_.c_str());
    }
    PublishedLink(const PublishedLink&) = delete;
    PublishedLink& operator=(const PublishedLink&) = delete;

private:
    std::string path_;
    std::string target_;
};

int Run(PeerMode mode, const std::string& modeName, const std::string& path) {
    // The signals arrive through a descriptor the peer waits on, so the link is
    // removed by ordinary unwinding rather than from a handler.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    if (sigprocmask(SIG_BLOCK, &stopSignals, nullptr) == -1)
        throw std::system_error(errno, std::generic_category(), "sigprocmask");
    const UniqueFd stop(signalfd(-1, &stopSignals, SFD_CLOEXEC));
    if (stop.get() == -1) throw std::system_error(errno, std::generic_category(), "signalfd");

    // The slave stays open here as well, so the master does not hang up each
    // time the program on the other side closes the device.
    int masterFd = -1;
    int slaveFd = -1;
    char slaveName[256] = {};
    if (openpty(&masterFd, &slaveFd, slaveName, nullptr, nullptr) == -1)
        throw std::system_error(errno, std::generic_category(), "openpty");
    const UniqueFd master(masterFd);
    const UniqueFd slave(slaveFd);
    termios raw{};
    if (tcgetattr(slave.get(), &raw) == -1) throw std::system_error(errno, std::generic_category(), "tcgetattr");
    cfmakeraw(&raw);
    if (tcsetattr(slave.get(), TCSANOW, &raw) == -1)
        throw std::system_error(errno, std::generic_category(), "tcsetattr");

    PublishedLink link(path, slaveName);
    std::cout << "tervane-virtual-device: " << modeName << " device at " << path << " (" << slaveName
              << "); stop with Ctrl-C" << std::endl;
    tervane::tools::ServePeer(master.get(), mode, stop.get());
    return 0;
}

int UsageError(const std::string& problem) {
    std::cerr << "tervane-virtual-device: " << problem << '\n' << Usage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string modeName = "echo";
    std::string path;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--mode") {
            if (i + 1 >= argc) return UsageError("--mode needs a value");
            modeName = argv[++i];
        } else if (argument == "--help" || argument == "-h") {
            std::cout << Usage;
            return 0;
        } else if (argument == "--version") {
            std::cout << "tervane-virtual-device, " << tervane::TBlockSerial().VersionText() << '\n';
            return 0;
        } else if (argument.starts_with("-")) {
            return UsageError("unknown option '" + argument + "'");
        } else if (path.empty()) {
            path = argument;
        } else {
            return UsageError("one PATH only, not also '" + argument + "'");
        }
    }
    const std::optional<PeerMode> mode = tervane::tools::ParsePeerMode(modeName);
    if (!mode) return UsageError("unknown mode '" + modeName + "'");
    if (path.empty()) return UsageError("the PATH to publish the device at is missing");
    try {
        return Run(*mode, modeName, path);
    } catch (const std::exception& error) {
        std::cerr << "tervane-virtual-device: " << error.what() << '\n';
        return 1;
    }
}
