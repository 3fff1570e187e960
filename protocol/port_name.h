#pragma once
// How a port name typed or chosen in the panel becomes the name the serial library opens, and which names
// are refused before anything is opened.

#include <optional>
#include <string>

namespace tonalit {

enum class PortPlatform { linux_like, windows };

#ifdef _WIN32
constexpr PortPlatform host_port_platform = PortPlatform::windows;
#else
constexpr PortPlatform host_port_platform = PortPlatform::linux_like;
#endif

// What is at the far end of a network port name.
enum class NetworkScheme {
    modbus_tcp,   // "tcp://": a Modbus TCP gateway (MBAP frames)
    rtu_over_tcp, // "rtuovertcp://": a transparent serial server that passes RTU frames as they are
};

// A port reached over the network, "tcp://HOST[:PORT]" or "rtuovertcp://HOST:PORT": a host name, an IPv4
// address or an IPv6 address in brackets, and a port 1..65535 (a gateway's defaults to 502; a serial
// server has no port of its own, so its name must give one).
struct GatewayAddress {
    std::string host; // without the brackets of an IPv6 address
    int port = 0;
    NetworkScheme scheme = NetworkScheme::modbus_tcp;

    // "tcp://host:port" or "rtuovertcp://host:port", the port always written out.
    std::string text() const;
};

constexpr int gateway_default_port = 502;

// Why a name is refused by its text alone, before anything is opened. A serial port's name may have any
// length: it is whatever path the system takes.
enum class PortNameFault {
    none,
    empty,
    gateway_no_host,  // "tcp://", "tcp://:502"
    gateway_unclosed, // "tcp://[::1": the IPv6 address's bracket is not closed
    gateway_bad_host, // a character no host name has, or brackets around what is no IPv6 address
    gateway_bad_port, // not 1..65535 in plain decimal: "0", "65536", "502x", "0502", nothing after ':'
    gateway_no_port,  // "rtuovertcp://host": a serial server's port must be given
};

PortNameFault port_name_fault(const std::string &typed);

// The network port a name "tcp://..." or "rtuovertcp://..." names, or nullopt when the name is neither or is
// malformed.
std::optional<GatewayAddress> gateway_address(const std::string &typed);
// The name starts with "tcp://" (in any case): it is checked as a gateway's name, not a serial port's.
bool names_gateway(const std::string &typed);
// The name starts with "rtuovertcp://" (in any case): RTU frames to a serial server over TCP.
bool names_rtu_over_tcp(const std::string &typed);
// Either network scheme: a line with no speed of the panel's, behind a network device.
bool names_network_line(const std::string &typed);

// "COMn" (n >= 1) opens /dev/ttyS(n-1) on Linux and \\.\COMn on Windows; any other name is used as typed.
std::string system_port_name(const std::string &typed, PortPlatform platform = host_port_platform);

} // namespace tonalit
