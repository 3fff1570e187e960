#pragma once
// The one Modbus RTU link of the panel. On an RTU line (a serial port, or RTU frames through a transparent
// serial server) it owns the line's transport and its one reader, builds each request with the frame table
// and checks each answer by it. Through a Modbus TCP gateway it owns the libmodbus context mb_ctx, which
// frames the MBAP requests and answers.

#include "exchange.h"
#include "port_driver.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct _modbus;

namespace tonalit {

class LineReader;
class Transport;
struct LineReceived;

enum class OpenResult {
    opened,
    setup_failed, // the port name, the address or the speed is refused (see port_name_fault, speed_refused)
    open_failed,  // the port could not be opened or configured, or is no serial port; open_errno tells why
};

class Link {
public:
    Link();
    ~Link();
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    // Opens the port as typed, at speed 8N1, and sets the slave address. The address must already be a
    // valid slave address (see valid_slave_address); a link that is already open is closed first. Speeds the
    // line does not know open at 9600 bit/s (see serial_line_speed). A serial port is locked before it is
    // configured and held exclusively while open (see serial_port_posix.h); one held so by another program
    // fails with EBUSY. A name "tcp://HOST[:PORT]" opens a Modbus TCP connection to a gateway instead, the
    // address being the unit id, and "rtuovertcp://HOST:PORT" a transparent serial server's stream of RTU
    // frames; neither uses the speed.
    OpenResult open(const std::string &port, int speed, int address);
    // Closes the line and gives the port back; does nothing when not open.
    void close();
    bool is_open() const { return mb_ctx != nullptr || transport_ != nullptr; }
    // The system error of the last failed open, or open_error_host_unknown.
    int open_errno() const { return open_errno_; }
    // The open link is a Modbus TCP connection to a gateway.
    bool over_tcp() const { return mb_ctx != nullptr; }
    // The open link carries RTU frames through a network stream (a transparent serial server).
    bool over_stream() const { return over_stream_; }
    // What the driver of the open serial port did with the request for low-latency mode.
    LowLatency low_latency() const { return low_latency_; }
    // The open USB adapter's latency timer as read after the open (see adapter_latency_timer_ms).
    std::optional<int> adapter_latency_ms() const { return adapter_latency_ms_; }
    // The kernel's RS-485 mode for the serial ports opened from now on (off by default); each open sets it
    // and the close gives the port's own settings back. A port without the mode opens all the same.
    void set_rs485(const Rs485Settings &settings) { rs485_settings_ = settings; }
    // What the last serial open did with the mode; off for a gateway.
    Rs485State rs485_state() const { return rs485_state_; }
    // The system error of a mode the driver did not set.
    int rs485_errno() const { return rs485_errno_; }

    // Each request returns at once, failing, when the link is not open. After a request that got no
    // good answer the line is drained, so a late answer is never taken for the next request's; an answer
    // later than the drain waits is caught by holding the next answers against the line (see line_reader.h).
    // No request holds the line longer than the response time-out for the whole answer (plus a network's
    // margin on a stream of RTU frames).
    bool read_register(int reg, std::uint16_t &value);
    bool read_registers(int reg, int count, std::uint16_t *values);
    // A write returns whether the device answered it. A repeatable write (see write_repeatable) whose
    // answer did not come is sent again; an exception answer is a refusal and is not repeated.
    bool write_register(int reg, std::uint16_t value);
    bool write_registers(int reg, int count, const std::uint16_t *values);
    // An address outside 0..247 is refused and the previous one kept.
    void set_slave(int address);
    int slave() const;
    // Requests since the link was created that got no good answer in the end (time-out, exception, bad
    // frame; a request on a closed link too). A caller that does not look at its writes' results compares
    // this count before and after a sequence.
    std::uint64_t failed_requests() const { return failed_requests_; }

    // Called on the requesting thread after every request that went on the line, whatever its outcome.
    using ExchangeObserver = std::function<void(const Exchange &)>;
    void set_exchange_observer(ExchangeObserver observer) { observer_ = std::move(observer); }
    // How the last request sent ended.
    ExchangeOutcome last_outcome() const { return last_outcome_; }
    // Exception answers since the link was created, and the code of the latest (0 before the first).
    std::uint64_t exception_answers() const { return exception_answers_; }
    int last_exception_code() const { return last_exception_code_; }
    // The device search's own time-out for a whole answer; it also bounds how long a late answer is
    // waited for after a failure. Opening the link brings back the default (500 ms).
    void set_response_timeout(std::chrono::milliseconds timeout);
    // Asked before every request and while a failed request's late answer is awaited: false means the
    // operator has closed this connection, so the link closes instead of sending, and a wait for late bytes
    // ends at once. An open asks it first and opens nothing when it is closed (open_errno ECANCELED); a
    // gateway's look-up and connect ask it between their short steps. The device thread takes in a
    // disconnect or the window closing through it.
    using RequestGate = std::function<bool()>;
    void set_request_gate(RequestGate gate) { gate_ = std::move(gate); }

    // For the device search's own exchanges (see SearchLine), which go around the drain and the hold: the
    // open RTU line's reader (nullptr when closed or through a gateway), the speed the line runs at (on a
    // network line the speed it was opened with), the
    // request frame sent (false when the link is closed or the gate closes it now), and the record of such
    // an exchange for the counters and the observer.
    LineReader *line_reader() const;
    int line_speed() const { return speed_; }
    bool send_search_request(const std::vector<std::uint8_t> &request);
    void record_exchange(Exchange &record);

private:
    using Clock = std::chrono::steady_clock;
    struct ContextCloser {
        void operator()(_modbus *ctx) const;
    };
    Exchange request_record(int function, int reg, std::vector<std::uint16_t> values) const;
    // Sends one request and takes its answer; a good read's values go to read_into. Through a gateway the
    // library call does both; on an RTU line the link sends the request frame and its reader takes the
    // answer off the line, which the frame table checks.
    bool exchange(Exchange &record, const std::function<bool(_modbus *)> &gateway_call, std::uint16_t *read_into);
    ExchangeOutcome rtu_exchange(Exchange &record, LineReceived &got, std::uint16_t *read_into);
    // A failure looked at again once the line is drained: a whole answer after the time-out is late, a damaged
    // copy of the request before a good answer is a collision with the echo.
    ExchangeOutcome after_drain(Exchange &record, ExchangeOutcome outcome, LineReceived &got);
    bool write_repeated(int function, int reg, const std::vector<std::uint16_t> &values,
                        const std::function<bool(_modbus *)> &call);
    // Counts a request whose answer was not good; returns answered.
    bool counted(bool answered);
    bool lone_copy_was_the_answer(int reg, std::uint16_t written);
    OpenResult open_serial(const std::string &port, int speed);
    OpenResult open_stream(const std::string &port);
    OpenResult open_gateway(const std::string &port);
    bool gate_open() const { return !gate_ || gate_(); }
    // The time-out of a request sent now.
    Clock::time_point answer_deadline() const;

    std::unique_ptr<Transport> transport_; // the open RTU line
    std::unique_ptr<LineReader> reader_;   // its one reader
    std::unique_ptr<_modbus, ContextCloser> mb_ctx;
    int slave_ = -1;
    int open_errno_ = 0;
    bool over_stream_ = false;
    int speed_ = 0;
    LowLatency low_latency_ = LowLatency::unsupported;
    std::optional<int> adapter_latency_ms_;
    Rs485Settings rs485_settings_;
    Rs485State rs485_state_ = Rs485State::off;
    int rs485_errno_ = 0;
    std::uint64_t failed_requests_ = 0;
    std::chrono::milliseconds response_timeout_{0};
    Clock::time_point record_deadline_{}; // the time-out of the request in flight
    bool echo_present_before_ = false;
    ExchangeObserver observer_;
    ExchangeOutcome last_outcome_ = ExchangeOutcome::answered;
    std::uint64_t exception_answers_ = 0;
    int last_exception_code_ = 0;
    RequestGate gate_;
};

bool valid_slave_address(int address);
// A serial line's speed of 0 alone is refused; any other number opens the port, at 9600 bit/s when the line
// does not know it. A network line (a gateway, a transparent serial server) has no speed of ours.
bool speed_refused(const std::string &port, int speed);

} // namespace tonalit
