#include "rtu_over_tcp.h"

#include "tcp_stream.h"

namespace tonalit {

LineOpen open_rtu_over_tcp(const GatewayAddress &server, const ConnectGate &gate,
                                 std::chrono::milliseconds timeout, const HostResolver &resolve) {
    LineOpen open;
    const GatewayConnection connection = connect_gateway(server, timeout, gate, resolve);
    if (connection.fd < 0) {
        open.error = connection.error != 0 ? connection.error : open_error_host_unknown;
        return open;
    }
    open.transport = std::make_unique<TcpStream>(connection.fd);
    return open;
}

} // namespace tonalit
