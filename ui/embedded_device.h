#pragma once
// The simulated device that --simulate runs inside the panel: embedded_device_pty.cpp (Linux, on a
// pseudo-terminal) and embedded_device_windows.cpp give it, CMake compiles one of them.

#include <memory>
#include <string>

class EmbeddedDevice {
public:
    virtual ~EmbeddedDevice() = default;
    // The port the panel connects to it through, as the port box takes it.
    virtual std::string port() const = 0;
};

// Starts the device, which serves until it is destroyed. Throws std::runtime_error with the operator's text
// when it cannot be started.
std::unique_ptr<EmbeddedDevice> start_embedded_device();
