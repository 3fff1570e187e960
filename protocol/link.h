#pragma once
// The one Modbus RTU link of the panel: owns the libmodbus context mb_ctx, null while not connected.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gateway_connect.h"
#include "line_hygiene.h"
#include "port_hold.h"
#include "rs485_mode.h"

struct _modbus;

namespace tonalit {

enum class OpenResult {
    opened,
    setup_failed, // no context: the port name is refused (see port_name_fault)
    open_failed,  // the port could not be opened or configured, or is no serial port; open_errno tells why
};

// How one request sent on the line ended: the one classification of an exchange's bytes that the statistics,
// the verdict, the log and the search read.
enum class ExchangeOutcome {
    answered,
    silent,      // no byte came for it within the time-out
    garbled,     // bytes came but no frame could be made of them (length, address, function)
    bad_crc,     // a whole frame came whose CRC is wrong
    exception,   // the device refused the request; Exchange::exception_code says why
    out_of_step, // a good answer refused: it belonged to an earlier request
    collision,   // the adapter's echo of the request differed from it: another sender was on the line
    late,        // a whole good answer came, but after the time-out; Exchange::late_by says how late
    echo_only,   // only the adapter's echo of the request came back
    port_gone,   // the port vanished under the link (the adapter pulled, the terminal closed)
};

// Bytes came for the request, but no good frame could be made of them.
constexpr bool garbled_outcome(ExchangeOutcome outcome) {
    return outcome == ExchangeOutcome::garbled || outcome == ExchangeOutcome::bad_crc ||
           outcome == ExchangeOutcome::collision;
}

// One request and how it was answered, as the link's observer sees it.
struct Exchange {
    using Clock = std::chrono::steady_clock;
    int address = 0;
    int function = 0; // 0x03 read, 0x06 write one, 0x10 write several
    int repeat = 0;   // 0 for the first sending; n for the n-th repeat of a write whose answer did not come
    int first_register = 0;
    std::vector<std::uint16_t> values; // read: {count}; writes: the values written
    std::vector<std::uint16_t> answer; // a good read's values
    ExchangeOutcome outcome = ExchangeOutcome::answered;
    int exception_code = 0;
    Clock::time_point sent{}, ended{};
    // The bytes as they crossed a serial line (over TCP both stay empty: the library frames them itself).
    std::vector<std::uint8_t> sent_bytes;     // the request frame, CRC included
    std::vector<std::uint8_t> received_bytes; // everything that came back for it, in order
    std::vector<ByteRole> received_roles;     // what each received byte was
    std::vector<std::uint8_t> noise_before;   // turnaround noise dropped in the silence before the request
    int noise_bytes = 0;                      // noise bytes dropped around this exchange
    int echo_bytes = 0;                       // echo bytes stripped for it
    bool echo_found = false;                  // the adapter's echo appeared with this exchange
    // A 0x06 write confirmed by one copy of itself on a line where the adapter has echoed: were the echo back
    // and the device deaf, that copy would be the echo (see the README on what RTU cannot tell apart).
    bool echo_doubt = false;
    // From the request's end on the line to the answer's last byte; set for answers only (answered,
    // exception, bad CRC), never for a failure's wait.
    std::optional<std::chrono::microseconds> answer_time;
    std::chrono::milliseconds late_by{0}; // a late answer: how long after the time-out its last byte came
};

class Link {
public:
    Link();
    ~Link();
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    // Creates the context for the port as typed, at speed 8N1, opens it and sets the slave address.
    // The address must already be a valid slave address (see valid_slave_address); a link that is
    // already open is closed first. Speeds the library does not know open at 9600 bit/s.
    // A serial port is locked before it is configured and held exclusively while open (see PortHold);
    // one held so by another program fails with EBUSY. A name "tcp://HOST[:PORT]" opens a Modbus TCP
    // connection to a gateway instead, the address being the unit id; the speed is not used.
    OpenResult open(const std::string &port, int speed, int address);
    // Closes and frees the context and gives the port back; does nothing when not open.
    void close();
    bool is_open() const { return mb_ctx != nullptr; }
    // The system error of the last failed open, or open_error_host_unknown.
    int open_errno() const { return open_errno_; }
    // The open link is a Modbus TCP connection.
    bool over_tcp() const { return over_tcp_; }
    // What the driver of the open serial port did with the request for low-latency mode.
    LowLatency low_latency() const { return hold_.low_latency(); }
    // The open USB adapter's latency timer as read after the open (see adapter_latency_timer_ms).
    std::optional<int> adapter_latency_ms() const { return adapter_latency_ms_; }
    // The kernel's RS-485 mode for the serial ports opened from now on (off by default); each open sets it
    // and the close gives the port's own settings back. A port without the mode opens all the same.
    void set_rs485(const Rs485Settings &settings) { rs485_settings_ = settings; }
    // What the last serial open did with the mode; off for a gateway.
    Rs485State rs485_state() const { return rs485_state_; }
    // The system error of a mode the driver did not set.
    int rs485_errno() const { return rs485_.error(); }

    // Each request returns at once, failing, when the link is not open. After a request that got no
    // good answer the line is drained, so a late answer is never taken for the next request's; an answer
    // later than the drain waits is caught by holding the next answers against the line (see line_hygiene.h).
    // No request holds the line longer than the library's response time-out for the whole answer.
    bool read_register(int reg, std::uint16_t &value);
    bool read_registers(int reg, int count, std::uint16_t *values);
    // A write returns whether the device answered it. A repeatable write (see write_repeatable) whose
    // answer did not come is sent again; an exception answer is a refusal and is not repeated.
    bool write_register(int reg, std::uint16_t value);
    bool write_registers(int reg, int count, const std::uint16_t *values);
    // The library refuses an address outside 0..247 and keeps the previous one.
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
    // waited for after a failure. Opening the link brings back the library's defaults.
    void set_response_timeout(std::chrono::milliseconds timeout);
    // Asked before every request and while a failed request's late answer is awaited: false means the
    // operator has closed this connection, so the link closes instead of sending, and a wait for late bytes
    // ends at once. An open asks it first and opens nothing when it is closed (open_errno ECANCELED); a
    // gateway's look-up and connect ask it between their short steps. The device thread takes in a
    // disconnect or the window closing through it.
    using RequestGate = std::function<bool()>;
    void set_request_gate(RequestGate gate) { gate_ = std::move(gate); }

    // For the device search's own exchanges (see SearchLine), which read the line themselves and so go
    // around the drain and the hold: the serial port's descriptor (-1 when closed or over TCP), the line's
    // speed, a raw request sent through the library (it adds the CRC; false when the link is closed or the
    // gate closes it now), and the record of such an exchange for the counters and the observer.
    int serial_fd() const;
    int line_speed() const { return speed_; }
    bool send_raw(const std::vector<std::uint8_t> &request);
    void record_exchange(Exchange &record);
    bool request_gate_open() const { return gate_open(); }

private:
    using Clock = std::chrono::steady_clock;
    struct ContextCloser {
        void operator()(_modbus *ctx) const;
    };
    Exchange request_record(int function, int reg, std::vector<std::uint16_t> values) const;
    // Sends one request and takes its answer; a good read's values go to read_into. Over TCP the library
    // call does both; on a serial line the link sends and reads the bytes itself (see line_hygiene.h) and the
    // library frames and checks them.
    bool exchange(Exchange &record, const std::function<bool(_modbus *)> &tcp_call, std::uint16_t *read_into);
    ExchangeOutcome serial_exchange(Exchange &record, LineHygiene::Received &got, std::uint16_t *read_into);
    // The answer taken off the line, checked by the library (framing, CRC) and against the request.
    ExchangeOutcome checked_answer(Exchange &record, const LineBytes &answer, std::uint16_t *read_into);
    // A failure looked at again once the line is drained: a whole answer after the time-out is late, a damaged
    // copy of the request before a good answer is a collision with the echo.
    ExchangeOutcome after_drain(Exchange &record, ExchangeOutcome outcome, LineHygiene::Received &got);
    bool write_repeated(int function, int reg, const std::vector<std::uint16_t> &values,
                        const std::function<bool(_modbus *)> &call);
    // Counts a request whose answer was not good; returns answered.
    bool counted(bool answered);
    OpenResult open_serial(const std::string &port, int speed);
    OpenResult open_gateway(const std::string &port);
    bool gate_open() const { return !gate_ || gate_(); }

    PortHold hold_; // declared before mb_ctx, so that the port is given back after the library closed it
    std::unique_ptr<_modbus, ContextCloser> mb_ctx;
    int open_errno_ = 0;
    bool over_tcp_ = false;
    int speed_ = 0;
    std::optional<int> adapter_latency_ms_;
    Rs485Settings rs485_settings_;
    Rs485Mode rs485_;
    Rs485State rs485_state_ = Rs485State::off;
    std::uint64_t failed_requests_ = 0;
    LineHygiene hygiene_;
    // The library reads each answer the link took off a serial line from this pair's read end, so that it
    // frames the bytes and checks their CRC as it would on the line.
    int answer_pair_[2] = {-1, -1};
    std::chrono::milliseconds response_timeout_{0};
    Clock::time_point record_deadline_{}; // the time-out of the request in flight
    EchoState echo_before_ = EchoState::unknown;
    ExchangeObserver observer_;
    ExchangeOutcome last_outcome_ = ExchangeOutcome::answered;
    std::uint64_t exception_answers_ = 0;
    int last_exception_code_ = 0;
    RequestGate gate_;
};

bool valid_slave_address(int address);
// The library's context refuses a serial line's speed of 0 alone; any other number opens the port, at 9600
// bit/s when the library does not know it. A gateway has no speed of ours.
bool speed_refused(const std::string &port, int speed);

} // namespace tonalit
