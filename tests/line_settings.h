#pragma once
// The line settings the link left on the simulated device's terminal, read on the device's side: the link
// holds the port exclusively, so a second open of it is refused to anyone but root.

#include "sim_device.h"

#include <termios.h>

#include <stdexcept>

namespace tonalit::test {

struct LineSettings {
    speed_t speed;
    bool eight_bits, parity, two_stop_bits;
};

inline LineSettings line_settings(const sim::Device &device) {
    termios tio{};
    if (!device.terminal_settings(tio))
        throw std::runtime_error("cannot read the line settings of " + device.port());
    return {cfgetospeed(&tio), (tio.c_cflag & CSIZE) == CS8, (tio.c_cflag & PARENB) != 0, (tio.c_cflag & CSTOPB) != 0};
}

} // namespace tonalit::test
