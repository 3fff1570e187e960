#pragma once
// The line settings the link left on the device's terminal, read through a second descriptor.

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace tonalit::test {

struct LineSettings {
    speed_t speed;
    bool eight_bits, parity, two_stop_bits;
};

inline LineSettings line_settings(const std::string &port) {
    const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios tio{};
    const bool read = fd >= 0 && tcgetattr(fd, &tio) == 0;
    if (fd >= 0)
        ::close(fd);
    if (!read)
        throw std::runtime_error("cannot read the line settings of " + port);
    return {cfgetospeed(&tio), (tio.c_cflag & CSIZE) == CS8, (tio.c_cflag & PARENB) != 0, (tio.c_cflag & CSTOPB) != 0};
}

} // namespace tonalit::test
