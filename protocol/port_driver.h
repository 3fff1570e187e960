#pragma once
// What a serial port's driver was asked for and did: low-latency mode and the kernel's RS-485 mode. Plain
// values, so that every layer can show them whatever the platform.

namespace tonalit {

// What the driver did with the request for low-latency mode.
enum class LowLatency {
    unsupported, // the driver has no such mode (a pseudo-terminal, most built-in ports): nothing changed
    already_on,  // it was on before the panel asked
    switched_on, // the panel switched it on; it goes back off on release
    refused,     // the driver has the mode but did not take the change; nothing changed
};

// RS-485 mode: the driver raises RTS around each frame it sends, which an on-board UART needs to turn its
// transceiver. Most USB adapters switch direction themselves and have no such mode; neither has a
// pseudo-terminal.
struct Rs485Settings {
    bool enabled = false;
    int delay_before_ms = 0; // RTS goes up this long before the first byte of a frame
    int delay_after_ms = 0;  // and down this long after its last
};
constexpr int rs485_delay_max_ms = 1000;

enum class Rs485State {
    off,         // not asked for
    on,          // set at open; the port's own settings come back at close
    unsupported, // the driver has no RS-485 mode (ENOTTY, EINVAL): the line runs without it
    refused,     // the driver refused the settings (another error): the line runs without it
};

} // namespace tonalit
