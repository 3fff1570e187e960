#pragma once
// Opening a line to a transparent serial server: a TCP connection that carries RTU frames, CRC and all, as
// they are. The connect is the gateway's (bounded, asking the gate); the line is a TcpStream.

#include "gateway_connect.h"
#include "port_name.h"
#include "transport.h"

#include <chrono>
#include <memory>

namespace tonalit {

// Connects to the server an "rtuovertcp://HOST:PORT" name gives (see gateway_address); each address the host
// has is tried for `timeout`. The error when there is no line: open_error_host_unknown, ECONNREFUSED,
// ETIMEDOUT, EHOSTUNREACH, ENETUNREACH, ECANCELED (the gate closed) or another system error.
LineOpen open_rtu_over_tcp(const GatewayAddress &server, const ConnectGate &gate = {},
                           std::chrono::milliseconds timeout = gateway_connect_timeout,
                           const HostResolver &resolve = resolve_host);

} // namespace tonalit
