// The embedded simulated device on Linux: the simulated device on a pseudo-terminal of its own.
#include "embedded_device.h"

#include "sim_device.h"

namespace {

class PtyDevice final : public EmbeddedDevice {
public:
    PtyDevice() : device_(tonalit::sim::device_start_options()) {}
    std::string port() const override { return device_.port(); }

private:
    tonalit::sim::Device device_;
};

} // namespace

std::unique_ptr<EmbeddedDevice> start_embedded_device() { return std::make_unique<PtyDevice>(); }
