#pragma once
// A serial port on Windows: \\.\COMn opened with no sharing, so the panel holds it alone while it is open;
// 8N1 binary at the line's speed with no flow control. Windows has neither the kernel's RS-485 mode nor a
// USB adapter's latency timer to ask for: both are reported as unsupported. Closing gives the port its own
// settings back.

#include "transport.h"

#include <string>

namespace tonalit {

// The errno value for the system error of a failed open, as the POSIX port gives it, so that the operator's
// words need one table: ENOENT (no such port), EBUSY (held by another program), EACCES, ENOTTY (the name is
// a folder or no serial port). A folder opens with ERROR_ACCESS_DENIED, the code of a port another program
// holds, so the caller says which it was.
int open_error_errno(unsigned long system_error, bool is_folder = false);
// The errno value for the system error of a read or write that failed: the port is gone.
int io_error_errno(unsigned long system_error);

class SerialPortWindows final : public Transport {
public:
    ~SerialPortWindows() override;
    SerialPortWindows(const SerialPortWindows &) = delete;
    SerialPortWindows &operator=(const SerialPortWindows &) = delete;

    // Opens the port by its system name (UTF-8); nullptr and the errno value when it cannot be had.
    static LineOpen open(const std::string &path, int speed, const Rs485Settings &rs485);

    bool write(const LineBytes &frame) override;
    ReadStatus read(LineBytes &into, Clock::time_point deadline) override;
    std::chrono::microseconds character_time() const override { return character_time_; }
    LowLatency low_latency() const override { return LowLatency::unsupported; }
    Rs485State rs485_state() const override { return rs485_state_; }
    int rs485_error() const override { return rs485_error_; }

    SerialPortWindows(); // closed; open() gives an open one

private:
    struct Saved; // the port's own settings and the timeouts in force

    // Sets the read timeouts for one ReadFile: wait up to constant_ms for the first byte (0: take only what
    // waits), then end at the first gap of the interval.
    bool set_read_timeouts(unsigned long constant_ms);
    // The bytes in the input queue; false, with error() set, when the port is gone.
    bool queued(unsigned long &bytes);

    void *handle_; // a HANDLE; INVALID_HANDLE_VALUE while closed
    std::unique_ptr<Saved> saved_;
    std::chrono::microseconds character_time_{0};
    unsigned long interval_ms_ = 1;
    bool timer_raised_ = false;
    Rs485State rs485_state_ = Rs485State::off;
    int rs485_error_ = 0;
};

} // namespace tonalit
