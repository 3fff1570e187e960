#pragma once
// The simulated device behind a transparent serial server: a TCP listener on 127.0.0.1 whose one connection
// at a time is bridged byte for byte to the device's line (its pseudo-terminal or its socket pair), on a
// thread of its own. RTU frames pass as they are, so every profile of the line (pacing, latency, echo, noise,
// garbling, a vanishing port) reaches the TCP client exactly as it reaches a master on the terminal.

#include <cstdint>
#include <memory>
#include <string>

namespace tonalit::sim {

class Device;

struct RtuTcpOptions {
    int port = 0; // 0: a free port the system picks
    // A converter that sends what the line gives it in 2 or 3 TCP segments, each up to this many ms after
    // the one before (at least half of it); 0 passes each read of the line on in one segment.
    int split_ms = 0;
    std::uint32_t seed = 1; // of the split's pieces and gaps
};

class RtuTcpServer {
public:
    // Listens and serves the device, which must outlive the server. A second connection while one is served
    // is closed at once. When the device's port vanishes, the connection is closed and the listener with it,
    // so later connections are refused. Throws std::system_error when it cannot listen or open the device's
    // line (a socket pair's is given to one server only).
    RtuTcpServer(Device &device, RtuTcpOptions options);
    ~RtuTcpServer();
    RtuTcpServer(const RtuTcpServer &) = delete;
    RtuTcpServer &operator=(const RtuTcpServer &) = delete;

    int port() const;
    // The panel's port name for it: "rtuovertcp://127.0.0.1:PORT".
    std::string port_name() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tonalit::sim
