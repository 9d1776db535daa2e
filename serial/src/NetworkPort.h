// Ports on other machines, reached through a serial-to-network server:
// "rfc2217://host:port" speaks telnet with COM-PORT-OPTION (RFC 2217),
// which carries line settings, modem lines, break and purges;
// "socket://host:port" carries the bytes alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tervane {

// How long a server has to accept COM-PORT-OPTION once connected, and to
// answer the line settings asked of it; past it the operation fails with
// ETIMEDOUT.
constexpr int32_t ServerAnswerLimitMs = 3000;
// How long a connection may take to be made, per address the name resolves to.
constexpr int32_t ConnectLimitMs = 10000;

// A network port's name taken apart.
struct TNetworkAddress {
    bool telnet = false;  // rfc2217:// (true) or socket://
    std::string host;     // without the brackets of an IPv6 address
    std::string port;     // decimal, 1 to 65535

    bool operator==(const TNetworkAddress&) const = default;
};

// Whether name starts with "rfc2217://" or "socket://", and so names a port on another machine.
bool IsNetworkName(std::string_view name);
// The host and port of a network port's name: "scheme://host:port", the host
// a name, an IPv4 address or an IPv6 address in brackets ("[::1]:4000").
// Nothing when the host or the port is missing or empty, the port is not a
// decimal number from 1 to 65535, an IPv6 address lacks its brackets, or
// anything follows the port.
std::optional<TNetworkAddress> ParseNetworkName(std::string_view name);

}  // namespace tervane
