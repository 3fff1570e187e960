// The embedded simulated device on Windows: not in this build yet, which --simulate says.
#include "embedded_device.h"

#include "window_texts.h"

#include <stdexcept>

std::unique_ptr<EmbeddedDevice> start_embedded_device() {
    throw std::runtime_error(window_texts::simulate_unavailable);
}
