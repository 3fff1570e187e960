#pragma once
// Holds a serial port for the panel alone while it is connected, and asks a USB adapter's driver to pass
// short answers on at once.

#include "port_driver.h"

#include <optional>
#include <string>

namespace tonalit {

class PortHold {
public:
    PortHold() = default;
    ~PortHold() { release(); }
    PortHold(const PortHold &) = delete;
    PortHold &operator=(const PortHold &) = delete;

    // Opens the port's device node and takes an advisory lock (flock, exclusive, not waiting) on it, before
    // the serial library opens and configures the line, so that a port another program holds is left as it
    // is. Returns 0, or the system error: EBUSY when another program holds the lock, ENOTTY when the path
    // is no terminal (a regular file, /dev/null) and so no serial port.
    int lock(const std::string &device_path);
    // Once the line is open: sets the exclusive flag (TIOCEXCL), so that further opens fail for anyone
    // without the right to override it, and asks for low-latency mode.
    void hold();
    // Gives the driver's flags back as they were, clears the exclusive flag and drops the lock.
    void release();

    bool locked() const { return fd_ >= 0; }
    LowLatency low_latency() const { return low_latency_; }

private:
    int fd_ = -1;
    bool exclusive_ = false;
    LowLatency low_latency_ = LowLatency::unsupported;
};

// The latency timer, in milliseconds, of the USB serial adapter behind a device node, as the kernel reports
// it in <sysfs>/bus/usb-serial/devices/<tty>/latency_timer; nullopt where it reports none (not a USB
// adapter, or a driver without the timer). A symbolic link (/dev/serial/by-id/...) is followed.
std::optional<int> adapter_latency_timer_ms(const std::string &device_path, const std::string &sysfs = "/sys");

} // namespace tonalit
