#include "link.h"

#include "port_name.h"
#include "registers.h"
#include "rtu_crc.h"

#include <modbus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sys/socket.h>
#include <unistd.h>

namespace tonalit {

namespace {

// libmodbus's own response time-out, which the link keeps for the whole answer on a serial line too.
constexpr auto default_response_timeout = std::chrono::milliseconds(500);

constexpr int fn_read = 0x03;
constexpr int fn_write_single = 0x06;
constexpr int fn_write_multiple = 0x10;
// libmodbus maps exception codes 1 to 11 to its own error numbers; any other code is a malformed answer.
constexpr int exception_code_max = 11;
// Start, 8 data bits and stop: the bits a byte takes on the line.
constexpr int bits_per_char = 10;

ExchangeOutcome failure_outcome(int error) {
    if (error > MODBUS_ENOBASE && error <= MODBUS_ENOBASE + exception_code_max)
        return ExchangeOutcome::exception;
    if (error == ETIMEDOUT)
        return ExchangeOutcome::silent;
    if (error == EMBBADCRC)
        return ExchangeOutcome::bad_crc;
    return ExchangeOutcome::garbled;
}

void put_word(LineBytes &bytes, int value) {
    bytes.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

int word_at(const std::uint8_t *bytes) { return bytes[0] << 8 | bytes[1]; }

// The request as modbus_send_raw_request takes it: address, function and data, without the CRC.
LineBytes raw_request(const Exchange &e) {
    LineBytes raw{static_cast<std::uint8_t>(e.address), static_cast<std::uint8_t>(e.function)};
    put_word(raw, e.first_register);
    if (e.function == fn_write_multiple) {
        put_word(raw, static_cast<int>(e.values.size()));
        raw.push_back(static_cast<std::uint8_t>(2 * e.values.size()));
        for (std::uint16_t value : e.values)
            put_word(raw, value);
    } else {
        put_word(raw, e.values.empty() ? 0 : e.values[0]);
    }
    return raw;
}

// The checks libmodbus makes of a confirmation against its request (it does not export them): the
// function, an exception's shape and code, a read's byte count, a write's echoed quantity.
ExchangeOutcome confirmation(const Exchange &e, const std::uint8_t *answer, int length) {
    const int function = answer[1];
    if (function == (e.function | 0x80)) {
        const int code = answer[2];
        return length == 5 && code >= 1 && code <= exception_code_max ? ExchangeOutcome::exception
                                                                      : ExchangeOutcome::garbled;
    }
    if (function != e.function)
        return ExchangeOutcome::garbled;
    const int count = e.values.empty() ? 0 : e.values[0];
    switch (function) {
    case fn_read:
        return length == 5 + 2 * count && answer[2] == 2 * count ? ExchangeOutcome::answered
                                                                  : ExchangeOutcome::garbled;
    case fn_write_multiple:
        return length == 8 && word_at(answer + 4) == static_cast<int>(e.values.size()) ? ExchangeOutcome::answered
                                                                                         : ExchangeOutcome::garbled;
    default:
        return length == 8 ? ExchangeOutcome::answered : ExchangeOutcome::garbled;
    }
}

void close_fd(int &fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

void Link::ContextCloser::operator()(_modbus *ctx) const {
    modbus_close(ctx);
    modbus_free(ctx);
}

bool valid_slave_address(int address) { return address >= slave_address_min && address <= slave_address_max; }

bool speed_refused(const std::string &port, int speed) { return speed == 0 && !names_gateway(port); }

OpenResult Link::open(const std::string &port, int speed, int address) {
    close();
    open_errno_ = 0;
    last_outcome_ = ExchangeOutcome::answered; // a new line: how the last one ended is not this one's
    // A connect the operator has left while it waited its turn opens nothing.
    if (!gate_open()) {
        open_errno_ = ECANCELED;
        return OpenResult::open_failed;
    }
    if (port_name_fault(port) != PortNameFault::none || !valid_slave_address(address))
        return OpenResult::setup_failed;
    // Refused before the port is locked, the speed fails as the library's context would, whether the port
    // exists or not.
    if (speed_refused(port, speed))
        return OpenResult::setup_failed;
    rs485_state_ = Rs485State::off;
    const OpenResult result = names_gateway(port) ? open_gateway(port) : open_serial(port, speed);
    if (result == OpenResult::opened) {
        response_timeout_ = default_response_timeout;
        hygiene_.start(modbus_get_socket(mb_ctx.get()), speed, over_tcp_);
        hygiene_.set_gate([this] { return gate_open(); });
        echo_before_ = hygiene_.echo();
        modbus_set_slave(mb_ctx.get(), address);
        // With no time-out between bytes the response time-out bounds the whole answer: a garbled header that
        // announces a long answer, trickling in, cannot hold the link beyond it.
        modbus_set_byte_timeout(mb_ctx.get(), 0, 0);
    }
    return result;
}

OpenResult Link::open_serial(const std::string &port, int speed) {
    const std::string path = system_port_name(port);
    // Locked before the library sets the line up, so that a port in another program's hands keeps its settings.
    if (const int error = hold_.lock(path); error != 0) {
        open_errno_ = error;
        return OpenResult::open_failed;
    }
    modbus_t *ctx = modbus_new_rtu(path.c_str(), speed, 'N', 8, 1);
    if (ctx == nullptr) {
        hold_.release();
        return OpenResult::setup_failed;
    }
    if (modbus_connect(ctx) == -1) {
        open_errno_ = errno;
        modbus_free(ctx);
        hold_.release();
        return OpenResult::open_failed;
    }
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, answer_pair_) != 0) {
        open_errno_ = errno;
        modbus_close(ctx);
        modbus_free(ctx);
        hold_.release();
        return OpenResult::open_failed;
    }
    mb_ctx.reset(ctx);
    over_tcp_ = false;
    speed_ = speed;
    hold_.hold();
    rs485_state_ = rs485_.apply(modbus_get_socket(ctx), rs485_settings_);
    adapter_latency_ms_ = adapter_latency_timer_ms(path);
    return OpenResult::opened;
}

OpenResult Link::open_gateway(const std::string &port) {
    const GatewayAddress gateway = *gateway_address(port);
    modbus_t *ctx = modbus_new_tcp_pi(gateway.host.c_str(), std::to_string(gateway.port).c_str());
    if (ctx == nullptr)
        return OpenResult::setup_failed;
    // Connected here rather than by the library, so that a gateway that does not answer is given up after
    // a bound, a name that does not resolve is told from a refused connection, and the look-up and the
    // connect end at once when the operator leaves the connection.
    const GatewayConnection connection =
        connect_gateway(gateway, gateway_connect_timeout, [this] { return gate_open(); });
    if (connection.fd < 0) {
        open_errno_ = connection.error;
        modbus_free(ctx);
        return OpenResult::open_failed;
    }
    modbus_set_socket(ctx, connection.fd);
    mb_ctx.reset(ctx);
    over_tcp_ = true;
    return OpenResult::opened;
}

Link::Link() = default;

Link::~Link() { close(); }

void Link::close() {
    if (mb_ctx)
        rs485_.restore(); // while the port is still open
    mb_ctx.reset();
    hygiene_.stop();
    close_fd(answer_pair_[0]);
    close_fd(answer_pair_[1]);
    hold_.release();
    over_tcp_ = false;
    adapter_latency_ms_.reset();
}

bool Link::read_register(int reg, std::uint16_t &value) { return read_registers(reg, 1, &value); }

bool Link::read_registers(int reg, int count, std::uint16_t *values) {
    if (count < 1 || count > MODBUS_MAX_READ_REGISTERS)
        return false;
    // Read into a scratch buffer so that a failed read leaves the caller's values as they were.
    std::uint16_t scratch[MODBUS_MAX_READ_REGISTERS];
    Exchange record = request_record(fn_read, reg, {static_cast<std::uint16_t>(count)});
    const bool good = exchange(
        record, [&](modbus_t *ctx) { return modbus_read_registers(ctx, reg, count, scratch) == count; }, scratch);
    if (!counted(good))
        return false;
    std::copy(scratch, scratch + count, values);
    return true;
}

bool Link::write_register(int reg, std::uint16_t value) {
    return write_repeated(fn_write_single, reg, {value},
                          [&](modbus_t *ctx) { return modbus_write_register(ctx, reg, value) == 1; });
}

bool Link::write_registers(int reg, int count, const std::uint16_t *values) {
    return write_repeated(fn_write_multiple, reg, std::vector<std::uint16_t>(values, values + std::max(count, 0)),
                          [&](modbus_t *ctx) { return modbus_write_registers(ctx, reg, count, values) == count; });
}

bool Link::write_repeated(int function, int reg, const std::vector<std::uint16_t> &values,
                          const std::function<bool(modbus_t *)> &call) {
    int tries = write_repeatable(reg, static_cast<int>(values.size())) ? 1 + write_repeats : 1;
    for (int repeat = 0;; ++repeat) {
        Exchange record = request_record(function, reg, values);
        record.repeat = repeat;
        if (counted(exchange(record, call, nullptr)))
            return true;
        if (--tries == 0 || !mb_ctx || last_outcome_ == ExchangeOutcome::exception)
            return false;
    }
}

bool Link::counted(bool answered) {
    if (!answered)
        ++failed_requests_;
    return answered;
}

Exchange Link::request_record(int function, int reg, std::vector<std::uint16_t> values) const {
    Exchange record;
    record.address = slave();
    record.function = function;
    record.first_register = reg;
    record.values = std::move(values);
    return record;
}

bool Link::exchange(Exchange &record, const std::function<bool(modbus_t *)> &tcp_call, std::uint16_t *read_into) {
    if (mb_ctx && !gate_open())
        close();
    if (!mb_ctx)
        return false;
    LineHygiene::Received quiet = hygiene_.quiet_before_request();
    const auto sent = Clock::now();
    LineHygiene::Received got;
    ExchangeOutcome outcome;
    if (over_tcp_) {
        const bool good = tcp_call(mb_ctx.get());
        const int error = errno;
        outcome = good ? ExchangeOutcome::answered : failure_outcome(error);
        if (outcome == ExchangeOutcome::exception)
            record.exception_code = error - MODBUS_ENOBASE;
        if (outcome == ExchangeOutcome::answered || outcome == ExchangeOutcome::exception)
            record.answer_time = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent);
    } else if (hygiene_.gone()) {
        outcome = ExchangeOutcome::port_gone;
    } else {
        outcome = serial_exchange(record, got, read_into);
    }
    if (outcome == ExchangeOutcome::answered) {
        if (observer_ && read_into != nullptr)
            record.answer.assign(read_into, read_into + record.values.at(0));
        if (!hygiene_.answer_in_step(got))
            outcome = ExchangeOutcome::out_of_step;
    } else if (outcome != ExchangeOutcome::exception && outcome != ExchangeOutcome::out_of_step &&
               outcome != ExchangeOutcome::port_gone && mb_ctx) {
        // An exception answer was a whole, timely frame, and so was a corrupted one: the device is in step.
        // After anything else an answer may still come.
        hygiene_.after_failure(outcome == ExchangeOutcome::bad_crc, sent, got);
        outcome = after_drain(record, outcome, got);
    }
    if (!over_tcp_ && hygiene_.gone() && outcome != ExchangeOutcome::answered)
        outcome = ExchangeOutcome::port_gone;
    if (outcome != ExchangeOutcome::answered && outcome != ExchangeOutcome::exception &&
        outcome != ExchangeOutcome::bad_crc)
        record.answer_time.reset();
    if (outcome == ExchangeOutcome::answered && record.answer_time)
        hygiene_.note_answer_time(*record.answer_time);
    record.outcome = outcome;
    last_outcome_ = outcome;
    if (outcome == ExchangeOutcome::exception) {
        last_exception_code_ = record.exception_code;
        ++exception_answers_;
    }
    if (observer_) {
        for (std::size_t i = 0; i < quiet.bytes.size(); ++i)
            if (quiet.roles[i] == ByteRole::noise)
                record.noise_before.push_back(quiet.bytes[i]);
        record.noise_bytes = quiet.count(ByteRole::noise) + got.count(ByteRole::noise);
        record.echo_bytes = got.count(ByteRole::echo);
        record.received_bytes = std::move(got.bytes);
        record.received_roles = std::move(got.roles);
        record.sent = sent;
        record.ended = Clock::now();
        observer_(record);
    }
    // A port that has gone is closed, so that every later request fails at once and the caller sees it.
    if (outcome == ExchangeOutcome::port_gone)
        close();
    return outcome == ExchangeOutcome::answered;
}

ExchangeOutcome Link::after_drain(Exchange &record, ExchangeOutcome outcome, LineHygiene::Received &got) {
    const LineBytes &request = record.sent_bytes;
    if (request.empty() || got.bytes.empty())
        return outcome;
    // What the bytes hold now that the line has been drained.
    const AnswerScan scan = scan_answer(request, hygiene_.echo(), got.bytes);
    const bool whole = scan.result == AnswerScan::Result::answer || scan.result == AnswerScan::Result::lone_copy;
    const auto frame_ok = [&](std::size_t begin, std::size_t end) {
        if (!good_frame_at(got.bytes, begin) || end <= begin)
            return false;
        const ExchangeOutcome checked = confirmation(record, got.bytes.data() + begin, static_cast<int>(end - begin));
        return checked == ExchangeOutcome::answered || checked == ExchangeOutcome::exception;
    };
    if ((outcome == ExchangeOutcome::silent || outcome == ExchangeOutcome::garbled ||
         outcome == ExchangeOutcome::echo_only) &&
        got.timed_out && whole && frame_ok(scan.answer_begin, scan.answer_end)) {
        // This request's whole answer, after the time-out: late, and by how much.
        const auto end = got.time_of(scan.answer_end);
        if (end > record_deadline_) {
            record.late_by = std::chrono::duration_cast<std::chrono::milliseconds>(end - record_deadline_);
            got.roles = scan.roles;
            got.roles.resize(got.bytes.size(), ByteRole::dropped);
            return ExchangeOutcome::late;
        }
    }
    if (outcome == ExchangeOutcome::bad_crc || outcome == ExchangeOutcome::garbled) {
        // The request's length of bytes that begin as the request, then a good answer: the adapter's echo came
        // damaged (as the first after power-up often does).
        std::size_t begin = 0;
        while (begin < got.bytes.size() && begin < static_cast<std::size_t>(noise_max_bytes) &&
               noise_byte(got.bytes[begin], request[0]))
            ++begin;
        std::size_t after = begin + request.size();
        while (after < got.bytes.size() && after < begin + request.size() + noise_max_bytes &&
               noise_byte(got.bytes[after], request[0]))
            ++after;
        if (got.bytes.size() > after && got.bytes[begin] == request[0]) {
            const std::size_t length = answer_frame_length(got.bytes.data() + after, got.bytes.size() - after);
            if (length > 0 && frame_ok(after, after + length)) {
                hygiene_.note_echo();
                return ExchangeOutcome::collision;
            }
        }
    }
    return outcome;
}

namespace {

// A write that fails this way found no port behind the descriptor.
bool port_error(int error) {
    return error == EIO || error == ENXIO || error == EBADF || error == ENODEV || error == EPIPE ||
           error == ENOTTY;
}

} // namespace

ExchangeOutcome Link::serial_exchange(Exchange &record, LineHygiene::Received &got, std::uint16_t *read_into) {
    const LineBytes raw = raw_request(record);
    record.sent_bytes = raw;
    append_rtu_crc(record.sent_bytes);
    // The library adds the CRC and sends the frame.
    const auto write_start = Clock::now();
    if (modbus_send_raw_request(mb_ctx.get(), raw.data(), static_cast<int>(raw.size())) !=
        static_cast<int>(record.sent_bytes.size()))
        return port_error(errno) ? ExchangeOutcome::port_gone : ExchangeOutcome::garbled;
    // The request has left the line when the write returned, or once its bytes' wire time has passed when the
    // write returns sooner (a terminal takes the bytes into its buffer).
    const auto wire = std::chrono::microseconds(speed_ > 0 ? static_cast<std::int64_t>(record.sent_bytes.size()) *
                                                                 bits_per_char * 1000000 / speed_
                                                           : 0);
    const auto request_end = std::max(Clock::now(), write_start + wire);
    record_deadline_ = Clock::now() + response_timeout_;
    got = hygiene_.receive(record.sent_bytes, request_end, record_deadline_);
    const EchoState echo_after = hygiene_.echo();
    record.echo_found = echo_after == EchoState::present && echo_before_ != EchoState::present;
    echo_before_ = echo_after;
    record.echo_doubt = got.echo_doubt;
    if (got.two_frames)
        return ExchangeOutcome::out_of_step; // two answers for one request: which is its own cannot be told
    if (got.timed_out) {
        if (hygiene_.gone())
            return ExchangeOutcome::port_gone;
        if (got.scan.result == AnswerScan::Result::lone_copy)
            return ExchangeOutcome::echo_only;
        // Silent is no byte at all; one or two bytes of noise alone are silence too. Bytes that began a frame
        // and never finished it are a garbled answer.
        const bool answer_bytes =
            std::find(got.roles.begin(), got.roles.end(), ByteRole::answer) != got.roles.end();
        if (answer_bytes || got.count(ByteRole::dropped) > 0)
            return ExchangeOutcome::garbled;
        return got.count(ByteRole::echo) > 0 ? ExchangeOutcome::echo_only : ExchangeOutcome::silent;
    }
    switch (got.scan.result) {
    case AnswerScan::Result::incomplete:
        return ExchangeOutcome::silent;
    case AnswerScan::Result::collision:
        return ExchangeOutcome::collision;
    case AnswerScan::Result::garbled:
        return ExchangeOutcome::garbled;
    case AnswerScan::Result::answer:
    case AnswerScan::Result::lone_copy:
        break;
    }
    const LineBytes answer(got.bytes.begin() + static_cast<std::ptrdiff_t>(got.scan.answer_begin),
                           got.bytes.begin() + static_cast<std::ptrdiff_t>(got.scan.answer_end));
    const auto answer_end = got.time_of(got.scan.answer_end);
    record.answer_time = std::chrono::duration_cast<std::chrono::microseconds>(
        std::max<Clock::duration>(answer_end - request_end, Clock::duration::zero()));
    return checked_answer(record, answer, read_into);
}

ExchangeOutcome Link::checked_answer(Exchange &record, const LineBytes &answer, std::uint16_t *read_into) {
    modbus_t *ctx = mb_ctx.get();
    if (::write(answer_pair_[1], answer.data(), answer.size()) != static_cast<ssize_t>(answer.size()))
        return ExchangeOutcome::garbled;
    const int line_fd = modbus_get_socket(ctx);
    modbus_set_socket(ctx, answer_pair_[0]);
    std::uint8_t frame[MODBUS_RTU_MAX_ADU_LENGTH];
    const int length = modbus_receive_confirmation(ctx, frame);
    const int error = errno;
    modbus_set_socket(ctx, line_fd);
    // Whatever the library's framing left in the pair goes, so that the next answer starts clean.
    std::uint8_t rest[MODBUS_RTU_MAX_ADU_LENGTH];
    while (::read(answer_pair_[0], rest, sizeof rest) > 0) {
    }
    if (length < 0)
        return failure_outcome(error);
    if (length == 0) // the library filters out a frame of another address
        return ExchangeOutcome::garbled;
    const ExchangeOutcome outcome = confirmation(record, frame, length);
    if (outcome == ExchangeOutcome::exception)
        record.exception_code = frame[2];
    if (outcome == ExchangeOutcome::answered && read_into != nullptr && record.function == fn_read)
        for (int i = 0; i < record.values.at(0); ++i)
            read_into[i] = static_cast<std::uint16_t>(word_at(frame + 3 + 2 * i));
    return outcome;
}

void Link::set_response_timeout(std::chrono::milliseconds timeout) {
    if (!mb_ctx)
        return;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    modbus_set_response_timeout(mb_ctx.get(), static_cast<std::uint32_t>(us / 1000000),
                                static_cast<std::uint32_t>(us % 1000000));
    response_timeout_ = timeout;
    hygiene_.set_late_bound(timeout);
}

void Link::set_slave(int address) {
    if (mb_ctx)
        modbus_set_slave(mb_ctx.get(), address);
}

int Link::slave() const { return mb_ctx ? modbus_get_slave(mb_ctx.get()) : -1; }

int Link::serial_fd() const { return mb_ctx && !over_tcp_ ? modbus_get_socket(mb_ctx.get()) : -1; }

bool Link::send_raw(const std::vector<std::uint8_t> &request) {
    if (mb_ctx && !gate_open())
        close();
    if (!mb_ctx)
        return false;
    return modbus_send_raw_request(mb_ctx.get(), request.data(), static_cast<int>(request.size())) != -1;
}

void Link::record_exchange(Exchange &record) {
    counted(record.outcome == ExchangeOutcome::answered);
    last_outcome_ = record.outcome;
    if (observer_)
        observer_(record);
}

} // namespace tonalit
