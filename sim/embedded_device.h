#pragma once
// The simulated device that a program runs on with --simulate, the same for the panel and the command line:
// on a pseudo-terminal where the system has them, otherwise served as RTU frames over TCP on 127.0.0.1 at a
// port the system picks. Either way port() is the name the panel opens, and shows in its port box.

#include "sim_device.h"

#include <memory>
#include <string>

namespace tonalit::sim {

class RtuTcpServer;

class EmbeddedDevice {
public:
    enum class Kind {
        pty,     // the device's pseudo-terminal; port() is its path
        rtu_tcp, // the device's socket pair behind an RtuTcpServer; port() is "rtuovertcp://127.0.0.1:PORT"
    };
#ifdef _WIN32
    static constexpr Kind default_kind = Kind::rtu_tcp;
#else
    static constexpr Kind default_kind = Kind::pty;
#endif

    // Starts the device and, for rtu_tcp, its server. Throws std::system_error when either cannot start.
    explicit EmbeddedDevice(Kind kind = default_kind, Options options = device_start_options());
    // Stops the server (closing its connection) before the device.
    ~EmbeddedDevice();
    EmbeddedDevice(const EmbeddedDevice &) = delete;
    EmbeddedDevice &operator=(const EmbeddedDevice &) = delete;

    const std::string &port() const { return port_; }
    Device &device() { return *device_; }

private:
    std::unique_ptr<Device> device_;
    std::unique_ptr<RtuTcpServer> server_;
    std::string port_;
};

} // namespace tonalit::sim
