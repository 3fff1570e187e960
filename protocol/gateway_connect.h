#pragma once
// Opening the TCP connection to a Modbus TCP gateway, bounded in time, with the reason when it fails. The
// name look-up and the connect never block: they run in short steps that ask a gate between them, so the
// operator's disconnect or the window closing ends them at once.

#include "port_name.h"
#include "socket_calls.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace tonalit {

// How long a gateway may take to accept the connection before the connect gives it up.
constexpr std::chrono::seconds gateway_connect_timeout{3};

// open_errno of a gateway whose host name does not resolve (system errors are positive).
constexpr int open_error_host_unknown = -1;

struct GatewayConnection {
    int fd = -1;   // the connected socket (non-blocking), or -1
    int error = 0; // on failure: open_error_host_unknown, ECONNREFUSED, ETIMEDOUT, ECANCELED (the gate
                   // closed) or another system error
};

// Resolves a host name for a TCP port; empty when it does not resolve. May block for as long as the
// system's resolver takes.
using HostResolver = std::function<std::vector<HostAddress>(const std::string &host, int port)>;
// The system's resolver (getaddrinfo).
std::vector<HostAddress> resolve_host(const std::string &host, int port);

// Asked between the steps: false gives the connect up, nothing left open.
using ConnectGate = std::function<bool()>;

// Resolves the host and connects to each of its addresses in turn until one accepts; each attempt ends
// after `timeout`. The error is that of the last address tried. An address written as numbers is taken as it
// is; a name is resolved on a helper thread of its own, whose result is dropped if the gate closes first.
GatewayConnection connect_gateway(const GatewayAddress &gateway, std::chrono::milliseconds timeout,
                                  const ConnectGate &gate = {}, const HostResolver &resolve = resolve_host);

} // namespace tonalit
