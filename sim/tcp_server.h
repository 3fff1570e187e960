#pragma once
// The simulated device behind a Modbus TCP gateway: a server on 127.0.0.1 that hands each request to the
// device and sends its answer back, on a thread of its own.

#include <memory>
#include <string>

namespace tonalit::sim {

class Device;

class TcpServer {
public:
    // Listens on 127.0.0.1 at the port (0: a free one the system picks) and serves the device, which must
    // outlive the server, for any number of clients at once. Throws std::system_error when it cannot listen.
    explicit TcpServer(Device &device, int port = 0);
    ~TcpServer();
    TcpServer(const TcpServer &) = delete;
    TcpServer &operator=(const TcpServer &) = delete;

    int port() const;
    // The panel's port name for it: "tcp://127.0.0.1:PORT".
    std::string port_name() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tonalit::sim
