#pragma once
// The kernel's RS-485 mode of a serial port (TIOCSRS485): the driver raises RTS around each frame it sends,
// which an on-board UART needs to turn its transceiver. Most USB adapters switch direction themselves and
// have no such mode; neither has a pseudo-terminal.

#include "port_driver.h"

#include <linux/serial.h>

namespace tonalit {

// Sets the mode on an open port and gives the port's own settings back.
class Rs485Mode {
public:
    // Keeps the port's settings, then sets RTS on send with the delays. Off settings do nothing.
    Rs485State apply(int fd, const Rs485Settings &settings);
    // Gives back what apply found, on the port still open; does nothing when apply set nothing.
    void restore();
    // The system error of the last apply that did not set the mode.
    int error() const { return error_; }

private:
    int fd_ = -1;
    serial_rs485 saved_{};
    int error_ = 0;
};

} // namespace tonalit
