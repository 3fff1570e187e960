#pragma once
// The speeds a serial port runs at, on every platform: any other speed asked of a port opens it at 9600
// bit/s (14400 too, which a device may offer but a terminal does not).

#include <array>

namespace tonalit {

constexpr std::array<int, 9> line_speeds{1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
constexpr int fallback_line_speed = 9600;

// The speed a serial port actually runs at for a speed asked of it.
constexpr int serial_line_speed(int speed) {
    for (int known : line_speeds)
        if (known == speed)
            return speed;
    return fallback_line_speed;
}

} // namespace tonalit
