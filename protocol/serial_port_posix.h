#pragma once
// A serial port on Linux and other POSIX systems: locked (flock) before it is set up, held exclusively
// (TIOCEXCL) while open, 8N1 raw at the line's speed, low-latency mode asked of a USB adapter's driver, the
// kernel's RS-485 mode when asked for. Closing gives the port its own settings back.

#include "port_hold.h"
#include "transport.h"

#include <memory>
#include <string>

namespace tonalit {

class SerialPortPosix final : public Transport {
public:
    ~SerialPortPosix() override;
    // Opens the port; nullptr and the system error when it cannot be had.
    static LineOpen open(const std::string &path, int speed, const Rs485Settings &rs485);

    bool write(const LineBytes &frame) override;
    ReadStatus read(LineBytes &into, Clock::time_point deadline) override;
    std::chrono::microseconds character_time() const override { return character_time_; }
    LowLatency low_latency() const override { return hold_.low_latency(); }
    Rs485State rs485_state() const override { return rs485_state_; }
    int rs485_error() const override { return rs485_error_; }
    std::optional<int> adapter_latency_ms() const override { return adapter_latency_ms_; }

    SerialPortPosix() = default; // closed; open() gives an open one

private:
    struct Saved; // the terminal's and the RS-485 mode's own settings, given back at close

    PortHold hold_;
    int fd_ = -1;
    std::unique_ptr<Saved> saved_;
    std::chrono::microseconds character_time_{0};
    Rs485State rs485_state_ = Rs485State::off;
    int rs485_error_ = 0;
    std::optional<int> adapter_latency_ms_;
};

} // namespace tonalit
