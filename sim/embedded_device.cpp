#include "embedded_device.h"

#include "rtu_tcp_server.h"

namespace tonalit::sim {

EmbeddedDevice::EmbeddedDevice(Kind kind, Options options) {
    if (kind == Kind::pty) {
        device_ = std::make_unique<Device>(std::move(options), LineKind::pty);
        port_ = device_->port();
        return;
    }
    device_ = std::make_unique<Device>(std::move(options), LineKind::socket_pair);
    server_ = std::make_unique<RtuTcpServer>(*device_, RtuTcpOptions{});
    port_ = server_->port_name();
}

EmbeddedDevice::~EmbeddedDevice() { server_.reset(); }

} // namespace tonalit::sim
