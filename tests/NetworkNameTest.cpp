// Names of ports on other machines, and what Open makes of them before and
// at the connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "NetworkPort.h"
#include "RefuseAllCalls.h"
#include "Sys.h"
#include "tervane/BlockSerial.h"

namespace tervane {
namespace {

TEST(NetworkName, HostAndPortAreTakenApart) {
    struct Case {
        std::string name;
        std::optional<TNetworkAddress> address;
    };
    const std::vector<Case> cases = {
        {"rfc2217://localhost:2217", TNetworkAddress{true, "localhost", "2217"}},
        {"socket://10.0.0.7:4001", TNetworkAddress{false, "10.0.0.7", "4001"}},
        {"rfc2217://[::1]:7000", TNetworkAddress{true, "::1", "7000"}},
        {"socket://[fe80::1%lo]:1", TNetworkAddress{false, "fe80::1%lo", "1"}},
        {"rfc2217://console.lab.example:65535", TNetworkAddress{true, "console.lab.example", "65535"}},
        {"rfc2217://h:007", TNetworkAddress{true, "h", "007"}},
        // No host, no port, a port out of range or no number.
        {"rfc2217://", std::nullopt},
        {"rfc2217://:2217", std::nullopt},
        {"rfc2217://[]:2217", std::nullopt},
        {"rfc2217://host", std::nullopt},
        {"rfc2217://host:", std::nullopt},
        {"socket://host:0", std::nullopt},
        {"socket://host:65536", std::nullopt},
        {"socket://host:123456", std::nullopt},
        {"socket://host:-1", std::nullopt},
        {"socket://host:+80", std::nullopt},
        {"socket://host:80 ", std::nullopt},
        {"socket://host:http", std::nullopt},
        // An IPv6 address without brackets, or brackets out of place.
        {"rfc2217://::1:2217", std::nullopt},
        {"rfc2217://[::1]2217", std::nullopt},
        {"rfc2217://[::1:2217", std::nullopt},
        {"rfc2217://h]:2217", std::nullopt},
        // Anything after the port, and a NUL byte in the host.
        {"rfc2217://host:2217/", std::nullopt},
        {"rfc2217://host:2217?timeout=1", std::nullopt},
        {std::string("socket://ho\0st:80", 17), std::nullopt},
        // Other schemes, and the schemes in another case, are no network names.
        {"telnet://host:23", std::nullopt},
        {"RFC2217://host:2217", std::nullopt},
        {"/dev/ttyUSB0", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseNetworkName(c.name), c.address) << c.name;
    EXPECT_TRUE(IsNetworkName("socket://"));
    EXPECT_FALSE(IsNetworkName("Socket://h:1"));
}

// A name with a fault is refused before anything reaches the system: no
// resolution, no socket, no lock file.
TEST(NetworkName, OpenRefusesAFaultyNameWithoutASystemCall) {
    for (const char* name : {"rfc2217://:2217", "rfc2217://host", "socket://host:0", "socket://[::1]:99999"}) {
        TBlockSerial port;
        sys::ScopedCalls guard;
        test::RefuseAllCalls();
        port.Open(name);
        EXPECT_EQ(port.LastError(), ErrorBadParameter) << name;
        EXPECT_FALSE(port.IsOpen()) << name;
        EXPECT_EQ(port.Handle(), -1) << name;
        EXPECT_EQ(port.Device(), name);
        EXPECT_EQ(port.LockFilePath(), "") << name;
        port.SetRaiseExcept(true);
        try {
            port.Open(name);
            ADD_FAILURE() << name << " opened";
        } catch (const ETervaneError& error) {
            EXPECT_EQ(error.ErrorNumber, ErrorBadParameter) << name;
        }
    }
}

// A port nobody listens on: a socket bound to it but not listening refuses
// every connection as long as it is held.
TEST(NetworkName, ARefusedConnectionGivesItsErrorAndLeavesThePortClosed) {
    sys::UniqueFd bound(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_NE(bound.get(), -1);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(bound.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::getsockname(bound.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));
    for (const std::string scheme : {"rfc2217://", "socket://"}) {
        TBlockSerial serial;
        serial.Open(scheme + "127.0.0.1:" + port);
        EXPECT_EQ(serial.LastError(), ECONNREFUSED) << scheme;
        EXPECT_FALSE(serial.IsOpen());
        EXPECT_EQ(serial.Handle(), -1);
    }
}

TEST(NetworkName, AHostThatDoesNotResolveGivesENXIO) {
    TBlockSerial port;
    sys::ScopedCalls guard;
    test::RefuseAllCalls();
    sys::calls().resolve = [](const char* host, const char* service, std::vector<sys::ResolvedAddress>&) {
        EXPECT_STREQ(host, "no.such.host");
        EXPECT_STREQ(service, "2217");
        errno = ENXIO;
        return -1;
    };
    port.Open("rfc2217://no.such.host:2217");
    EXPECT_EQ(port.LastError(), ENXIO);
    EXPECT_FALSE(port.IsOpen());
}

}  // namespace
}  // namespace tervane
