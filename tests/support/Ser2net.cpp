#include "Ser2net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "Files.h"

namespace tervane::test {

namespace {

const char* const Server = "/usr/sbin/ser2net";
const char* const Tracer = "/usr/bin/strace";
const char* const Schemes[] = {"rfc2217", "socket"};

sys::UniqueFd LoopbackSocket(bool ipv6) { return sys::UniqueFd(socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0)); }

// Binds a socket to the loopback address and port (0: any free one); the
// port bound, or -1 with errno set.
int BindLoopback(int fd, bool ipv6, int port) {
    sockaddr_storage address{};
    socklen_t size;
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        size = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(static_cast<uint16_t>(port));
        size = sizeof *a;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) == -1) return -1;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == -1) return -1;
    return ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// A port that was free a moment ago: the system's pick for a socket bound
// to port 0, given back at once.
int FreePort(bool ipv6) {
    sys::UniqueFd probe = LoopbackSocket(ipv6);
    const int port = probe.get() == -1 ? -1 : BindLoopback(probe.get(), ipv6, 0);
    if (port == -1) throw std::system_error(errno, std::generic_category(), "finding a free port");
    return port;
}

// Whether something listens on the port: binding it fails then.
bool Taken(bool ipv6, int port) {
    sys::UniqueFd probe = LoopbackSocket(ipv6);
    return BindLoopback(probe.get(), ipv6, port) == -1 && errno == EADDRINUSE;
}

bool Traced(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("TracerPid:", 0) == 0) return std::stoi(line.substr(10)) != 0;
    return false;
}

template <class Ready>
bool AwaitTrue(Ready ready, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

std::string Ser2net::Missing() {
    if (!std::filesystem::exists(Server)) return "ser2net is not installed (tools/setup tests)";
    return "";
}

bool Ser2net::HasIpv6Loopback() {
    sys::UniqueFd probe = LoopbackSocket(true);
    return probe.get() != -1 && BindLoopback(probe.get(), true, 0) != -1;
}

Ser2net::Ser2net(const std::string& device, bool traceCalls) {
    const bool ipv6 = HasIpv6Loopback();
    std::ostringstream config;
    config << "%YAML 1.1\n---\n";
    for (int i = 0; i < (ipv6 ? 4 : 2); ++i) {
        const bool v6 = i >= 2;
        ports_[i] = FreePort(v6);
        // max-connections 1 (the default): a second client is told the port is busy.
        config << "connection: &c" << i << "\n"
               << "  accepter: " << (i % 2 == 0 ? "telnet(rfc2217)," : "") << "tcp," << (v6 ? "::1" : "127.0.0.1")
               << "," << ports_[i] << "\n"
               << "  connector: serialdev," << device << ",115200n81,local\n";
    }
    const std::string configFile = dir_ / "ser2net.yaml";
    WriteFile(configFile, config.str());
    // -u: no UUCP lock file in the machine's lock directory; -n: in the foreground.
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{Server, "-n", "-u", "-c", configFile, "-P", dir_ / "ser2net.pid"}, SIGTERM,
        ChildStreams::OutputAndErrors);
    const bool listening = AwaitTrue(
        [&] {
            for (int i = 0; i < 4; ++i)
                if (ports_[i] != 0 && !Taken(i >= 2, ports_[i])) return false;
            return true;
        },
        10000);
    server_->wait(0);
    if (!listening || server_->pid() == -1) {
        kill();
        throw std::runtime_error("ser2net did not start: " + server_->errorOutput());
    }
    if (!traceCalls) return;
    if (!std::filesystem::exists(Tracer)) throw std::runtime_error("strace is not installed (tools/setup tests)");
    tracer_ =
        std::make_unique<ChildProcess>(std::vector<std::string>{Tracer, "-f", "-qq", "-e", "trace=ioctl", "-o",
                                                                dir_ / "calls", "-p", std::to_string(server_->pid())},
                                       SIGTERM);
    if (!AwaitTrue([&] { return Traced(server_->pid()); }, 10000))
        throw std::runtime_error("strace could not attach to ser2net");
}

Ser2net::~Ser2net() {
    // The server first: the tracer ends with it.
    server_.reset();
    tracer_.reset();
}

int Ser2net::port(const std::string& scheme, bool ipv6) const {
    const int at = (ipv6 ? 2 : 0) + (scheme == Schemes[0] ? 0 : 1);
    if (ports_[at] == 0) throw std::logic_error("no IPv6 loopback here");
    return ports_[at];
}

std::string Ser2net::url(const std::string& scheme, bool ipv6) const {
    return scheme + "://" + (ipv6 ? "[::1]" : "127.0.0.1") + ":" + std::to_string(port(scheme, ipv6));
}

std::vector<std::string> Ser2net::calls(const std::string& name) const {
    if (!tracer_) throw std::logic_error("the server's calls are not traced");
    std::istringstream trace(ReadFile(dir_ / "calls"));
    std::vector<std::string> found;
    for (std::string line; std::getline(trace, line);) {
        const size_t at = line.find(", " + name);
        const size_t end = at + 2 + name.size();
        if (at != std::string::npos && end < line.size() && (line[end] == ',' || line[end] == ')'))
            found.push_back(line);
    }
    return found;
}

size_t Ser2net::callCount(const std::string& name) const { return calls(name).size(); }

std::string Ser2net::lastCall(const std::string& name) const {
    const std::vector<std::string> found = calls(name);
    return found.empty() ? "" : found.back();
}

size_t Ser2net::awaitCallCount(const std::string& name, size_t count, int timeoutMs) const {
    size_t now = count;
    AwaitTrue([&] { return (now = callCount(name)) > count; }, timeoutMs);
    return now;
}

void Ser2net::kill() {
    if (server_->pid() != -1) server_->signal(SIGKILL);
    server_->wait(5000);
}

}  // namespace tervane::test
