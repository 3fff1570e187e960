#pragma once
// The bytes of one open line, whatever carries them: a serial port, a TCP stream to a transparent serial
// server. The line's one reader (line_reader.h) sends and receives through it; nothing else touches the
// port.

#include "line_speed.h"
#include "port_driver.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tonalit {

using LineBytes = std::vector<std::uint8_t>;

enum class ReadStatus {
    bytes,     // bytes were appended
    timed_out, // none came by the deadline
    gone,      // the port went away (error() says why); nothing more will come
};

class Transport {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~Transport() = default;

    // Sends the whole frame; false when the port went away (error() says why).
    virtual bool write(const LineBytes &frame) = 0;
    // Appends the bytes that are waiting, waiting for the first of them until the deadline, which is kept to
    // a few microseconds; a deadline already past only takes what waits.
    virtual ReadStatus read(LineBytes &into, Clock::time_point deadline) = 0;
    // The wire time of one character at the line's speed; zero where bytes keep no time of the line (TCP).
    virtual std::chrono::microseconds character_time() const = 0;

    // The system error that ended the line; 0 while it works.
    int error() const { return error_; }
    virtual LowLatency low_latency() const { return LowLatency::unsupported; }
    virtual Rs485State rs485_state() const { return Rs485State::off; }
    // The system error of an RS-485 mode the driver did not set.
    virtual int rs485_error() const { return 0; }
    // A USB adapter's latency timer as its driver reports it; nullopt where none is reported.
    virtual std::optional<int> adapter_latency_ms() const { return std::nullopt; }

protected:
    int error_ = 0;
};

// A line opened, or the system error that kept it closed. A serial port: EBUSY when another program holds
// it, ENOTTY when the name is no serial port, ENOENT, EACCES and the like as the system gives them; a
// network line: see rtu_over_tcp.h.
struct LineOpen {
    std::unique_ptr<Transport> transport;
    int error = 0;
};

// Opens the port by its system name at the speed, 8N1, held by the panel alone (see serial_port_posix.h and
// serial_port_windows.h). Speeds the line does not know open at 9600 bit/s.
LineOpen open_serial_port(const std::string &path, int speed, const Rs485Settings &rs485);

} // namespace tonalit
