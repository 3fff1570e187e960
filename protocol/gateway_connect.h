#pragma once
// Opening the TCP connection to a Modbus TCP gateway, bounded in time, with the reason when it fails.

#include "port_name.h"

#include <chrono>

namespace tonalit {

// How long a gateway may take to accept the connection before the connect gives it up.
constexpr std::chrono::seconds gateway_connect_timeout{3};

// open_errno of a gateway whose host name does not resolve (system errors are positive).
constexpr int open_error_host_unknown = -1;

struct GatewayConnection {
    int fd = -1;   // the connected socket (non-blocking), or -1
    int error = 0; // on failure: open_error_host_unknown, ECONNREFUSED, ETIMEDOUT or another system error
};

// Resolves the host and connects to each of its addresses in turn until one accepts; each attempt ends
// after `timeout`. The error is that of the last address tried.
GatewayConnection connect_gateway(const GatewayAddress &gateway, std::chrono::milliseconds timeout);

} // namespace tonalit
