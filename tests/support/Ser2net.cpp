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
// Starts on fresh ports before giving up: a port taken in between is rare.
constexpr int StartAttempts = 3;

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

// Whether process pid listens on the loopback port: the system's table of TCP
// sockets has a listener there (state 0A) whose inode is one of the process's
// descriptors. A port that another program took first does not count.
bool Listens(pid_t pid, bool ipv6, int port) {
    std::ifstream table(ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (state != "0A" || std::stoi(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
        std::error_code ignored;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored))
            if (std::filesystem::read_symlink(fd.path(), ignored).string() == "socket:[" + inode + "]") return true;
    }
    return false;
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
    // A port found free may be taken by another program (a connection's own
    // port, another test's server) before ser2net binds it. ser2net then goes
    // on without it, says nothing, and hangs on SIGTERM; a client would reach
    // whatever holds the port. Such a start is made again on other ports.
    for (int attempt = 1;; ++attempt) {
        if (start(device, ipv6)) break;
        kill();
        if (attempt == StartAttempts) throw std::runtime_error("ser2net did not start: " + server_->errorOutput());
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

bool Ser2net::start(const std::string& device, bool ipv6) {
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
                if (ports_[i] != 0 && !Listens(server_->pid(), i >= 2, ports_[i])) return false;
            return true;
        },
        10000);
    server_->wait(0);
    return listening && server_->pid() != -1;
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
