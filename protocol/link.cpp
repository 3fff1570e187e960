#include "link.h"

#include "frame_table.h"
#include "gateway_connect.h"
#include "line_reader.h"
#include "port_name.h"
#include "registers.h"
#include "rtu_over_tcp.h"
#include "socket_calls.h"
#include "tcp_stream.h"
#include "transport.h"

#include <modbus.h>
// Windows' headers, which the library's include on Windows, name a macro so; here it is the exchange's field.
#undef exception_code

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace tonalit {

namespace {

// The response time-out the link keeps for the whole answer, libmodbus's own default.
constexpr auto default_response_timeout = std::chrono::milliseconds(500);
// RTU frames through a network stream take its round trip on top of the device's time.
constexpr auto network_margin = std::chrono::milliseconds(200);

// Start, 8 data bits and stop: the bits a byte takes on the line.
constexpr int bits_per_char = 10;

// How a gateway's library call failed.
ExchangeOutcome failure_outcome(int error) {
    if (error > MODBUS_ENOBASE && error <= MODBUS_ENOBASE + frame::exception_code_max)
        return ExchangeOutcome::exception;
    if (error == ETIMEDOUT)
        return ExchangeOutcome::silent;
    if (error == EMBBADCRC)
        return ExchangeOutcome::bad_crc;
    return ExchangeOutcome::garbled;
}

LineBytes request_frame(const Exchange &e) {
    switch (e.function) {
    case frame::fn_read:
        return frame::read_request(e.address, e.first_register, e.values.at(0));
    case frame::fn_write_single:
        return frame::write_single_request(e.address, e.first_register, e.values.at(0));
    default:
        return frame::write_multiple_request(e.address, e.first_register, e.values.data(),
                                             static_cast<int>(e.values.size()));
    }
}

// What the whole answer frame within the bytes says to its request.
frame::Answer checked(const Exchange &e, const LineBytes &bytes, std::size_t begin, std::size_t end) {
    if (end <= begin || end > bytes.size())
        return frame::Answer{};
    return frame::decode_answer(e.sent_bytes, bytes.data() + begin, end - begin);
}

} // namespace

void Link::ContextCloser::operator()(_modbus *ctx) const {
    modbus_close(ctx);
    modbus_free(ctx);
}

bool valid_slave_address(int address) { return address >= slave_address_min && address <= slave_address_max; }

bool speed_refused(const std::string &port, int speed) { return speed == 0 && !names_network_line(port); }

Link::Link() : reader_(std::make_unique<LineReader>()) {}

Link::~Link() { close(); }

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
    // Refused before the port is locked, whether the port exists or not.
    if (speed_refused(port, speed))
        return OpenResult::setup_failed;
    rs485_state_ = Rs485State::off;
    rs485_errno_ = 0;
    low_latency_ = LowLatency::unsupported;
    const OpenResult result = names_gateway(port)        ? open_gateway(port)
                              : names_rtu_over_tcp(port) ? open_stream(port)
                                                         : open_serial(port, speed);
    if (result != OpenResult::opened)
        return result;
    response_timeout_ = default_response_timeout;
    const LineKind kind = over_tcp() ? LineKind::gateway : over_stream_ ? LineKind::stream : LineKind::serial;
    reader_->start(*transport_, kind == LineKind::serial ? speed_ : 0, kind);
    if (kind != LineKind::serial)
        speed_ = speed; // a network line keeps no speed of its own: the search times itself by the one asked
    reader_->set_gate([this] { return gate_open(); });
    echo_present_before_ = reader_->echo() == EchoState::present;
    slave_ = address;
    if (mb_ctx) {
        modbus_set_slave(mb_ctx.get(), address);
        // With no time-out between bytes the response time-out bounds the whole answer.
        modbus_set_byte_timeout(mb_ctx.get(), 0, 0);
    }
    return result;
}

OpenResult Link::open_serial(const std::string &port, int speed) {
    const std::string path = system_port_name(port);
    LineOpen opened = open_serial_port(path, speed, rs485_settings_);
    if (!opened.transport) {
        open_errno_ = opened.error;
        return OpenResult::open_failed;
    }
    transport_ = std::move(opened.transport);
    speed_ = serial_line_speed(speed);
    low_latency_ = transport_->low_latency();
    rs485_state_ = transport_->rs485_state();
    rs485_errno_ = transport_->rs485_error();
    adapter_latency_ms_ = transport_->adapter_latency_ms();
    return OpenResult::opened;
}

OpenResult Link::open_stream(const std::string &port) {
    LineOpen opened = open_rtu_over_tcp(*gateway_address(port), [this] { return gate_open(); });
    if (!opened.transport) {
        open_errno_ = opened.error;
        return OpenResult::open_failed;
    }
    transport_ = std::move(opened.transport);
    over_stream_ = true;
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
    // The reader drains what comes on the socket besides the library's answers (a late answer after a
    // time-out) through a copy of its descriptor.
    int error = 0;
    const int drained = socket_calls::duplicate(connection.fd, error);
    if (drained < 0) {
        open_errno_ = error;
        socket_calls::close(connection.fd);
        modbus_free(ctx);
        return OpenResult::open_failed;
    }
    modbus_set_socket(ctx, connection.fd);
    mb_ctx.reset(ctx);
    transport_ = std::make_unique<TcpStream>(drained);
    return OpenResult::opened;
}

void Link::close() {
    reader_->stop();
    mb_ctx.reset();
    transport_.reset(); // gives the port its own settings back and drops its lock
    over_stream_ = false;
    slave_ = -1;
    adapter_latency_ms_.reset();
}

LineReader *Link::line_reader() const { return transport_ && !mb_ctx ? reader_.get() : nullptr; }

bool Link::read_register(int reg, std::uint16_t &value) { return read_registers(reg, 1, &value); }

bool Link::read_registers(int reg, int count, std::uint16_t *values) {
    if (count < 1 || count > frame::read_max_registers)
        return false;
    // Read into a scratch buffer so that a failed read leaves the caller's values as they were.
    std::uint16_t scratch[frame::read_max_registers];
    Exchange record = request_record(frame::fn_read, reg, {static_cast<std::uint16_t>(count)});
    const bool good = exchange(
        record, [&](modbus_t *ctx) { return modbus_read_registers(ctx, reg, count, scratch) == count; }, scratch);
    if (!counted(good))
        return false;
    std::copy(scratch, scratch + count, values);
    return true;
}

bool Link::write_register(int reg, std::uint16_t value) {
    return write_repeated(frame::fn_write_single, reg, {value},
                          [&](modbus_t *ctx) { return modbus_write_register(ctx, reg, value) == 1; });
}

bool Link::write_registers(int reg, int count, const std::uint16_t *values) {
    if (count < 1 || count > frame::write_max_registers) {
        ++failed_requests_;
        return false;
    }
    return write_repeated(frame::fn_write_multiple, reg, std::vector<std::uint16_t>(values, values + count),
                          [&](modbus_t *ctx) { return modbus_write_registers(ctx, reg, count, values) == count; });
}

bool Link::write_repeated(int function, int reg, const std::vector<std::uint16_t> &values,
                          const std::function<bool(modbus_t *)> &call) {
    int tries = write_repeatable(reg, static_cast<int>(values.size())) ? 1 + write_repeats : 1;
    for (int repeat = 0;; ++repeat) {
        Exchange record = request_record(function, reg, values);
        record.repeat = repeat;
        const bool answered = exchange(record, call, nullptr);
        if (counted(answered || (record.outcome == ExchangeOutcome::echo_only && record.copy_suspected &&
                                 lone_copy_was_the_answer(reg, values.front()))))
            return true;
        if (--tries == 0 || !is_open() || last_outcome_ == ExchangeOutcome::exception)
            return false;
    }
}

// A write's one copy that came too soon for a line that keeps time, with no second copy by the deadline, is the
// echo of an adapter that has just begun to echo (the device got nothing), or the device's answer on a line
// whose times tell nothing: a terminal with no line behind it, on a machine whose load held the first answers
// back. One read tells them apart, as no read's answer equals its request: an echo shows before the answer.
bool Link::lone_copy_was_the_answer(int reg, std::uint16_t written) {
    if (!is_open())
        return false;
    // A new address takes effect with its write: the device answers the read there. reg_cmd is not read back:
    // a read of it is a poll of the command's state.
    const int address = slave();
    if (reg == reg_addr)
        set_slave(written);
    std::uint16_t value = 0;
    const bool read = read_register(reg == reg_cmd ? reg_state : reg, value);
    set_slave(address);
    if (!read || reader_->echo() == EchoState::present)
        return false;
    reader_->note_untimed();
    return true;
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

Link::Clock::time_point Link::answer_deadline() const {
    return Clock::now() + response_timeout_ + (over_stream_ ? network_margin : std::chrono::milliseconds(0));
}

bool Link::exchange(Exchange &record, const std::function<bool(modbus_t *)> &gateway_call, std::uint16_t *read_into) {
    if (is_open() && !gate_open())
        close();
    if (!is_open())
        return false;
    LineReceived quiet = reader_->quiet_before_request();
    const auto sent = Clock::now();
    LineReceived got;
    ExchangeOutcome outcome;
    if (mb_ctx) {
        const bool good = gateway_call(mb_ctx.get());
        const int error = errno;
        outcome = good ? ExchangeOutcome::answered : failure_outcome(error);
        if (outcome == ExchangeOutcome::exception)
            record.exception_code = error - MODBUS_ENOBASE;
        if (outcome == ExchangeOutcome::answered || outcome == ExchangeOutcome::exception)
            record.answer_time = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent);
    } else if (reader_->gone()) {
        outcome = ExchangeOutcome::port_gone;
    } else {
        outcome = rtu_exchange(record, got, read_into);
    }
    if (outcome == ExchangeOutcome::answered) {
        if (observer_ && read_into != nullptr)
            record.answer.assign(read_into, read_into + record.values.at(0));
        if (!reader_->answer_in_step(got))
            outcome = ExchangeOutcome::out_of_step;
    } else if (outcome != ExchangeOutcome::exception && outcome != ExchangeOutcome::out_of_step &&
               outcome != ExchangeOutcome::port_gone && is_open()) {
        // An exception answer was a whole, timely frame, and so was a corrupted one: the device is in step.
        // After anything else an answer may still come.
        reader_->after_failure(outcome == ExchangeOutcome::bad_crc, sent, got);
        outcome = after_drain(record, outcome, got);
    }
    if (!mb_ctx && reader_->gone() && outcome != ExchangeOutcome::answered)
        outcome = ExchangeOutcome::port_gone;
    if (outcome != ExchangeOutcome::answered && outcome != ExchangeOutcome::exception &&
        outcome != ExchangeOutcome::bad_crc)
        record.answer_time.reset();
    // A 0x06 write's lone copy may be the adapter's echo: only an answer that is surely the device's tells how
    // soon the device answers.
    if (outcome == ExchangeOutcome::answered && record.answer_time && got.scan.result != AnswerScan::Result::lone_copy)
        reader_->note_answer_time(*record.answer_time);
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

ExchangeOutcome Link::after_drain(Exchange &record, ExchangeOutcome outcome, LineReceived &got) {
    const LineBytes &request = record.sent_bytes;
    if (request.empty() || got.bytes.empty())
        return outcome;
    // What the bytes hold now that the line has been drained.
    const AnswerScan scan = scan_answer(request, reader_->echo(), got.bytes);
    const bool whole = scan.result == AnswerScan::Result::answer || scan.result == AnswerScan::Result::lone_copy;
    const auto frame_ok = [&](std::size_t begin, std::size_t end) {
        if (!good_frame_at(got.bytes, begin))
            return false;
        const frame::Answer::Kind kind = checked(record, got.bytes, begin, end).kind;
        return kind == frame::Answer::Kind::values || kind == frame::Answer::Kind::exception;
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
            const auto length = frame::answer_length(got.bytes.data() + after, got.bytes.size() - after);
            if (length && *length > 0 && frame_ok(after, after + *length)) {
                reader_->note_echo();
                return ExchangeOutcome::collision;
            }
        }
    }
    return outcome;
}

ExchangeOutcome Link::rtu_exchange(Exchange &record, LineReceived &got, std::uint16_t *read_into) {
    record.sent_bytes = request_frame(record);
    const auto write_start = Clock::now();
    if (!reader_->send(record.sent_bytes))
        return reader_->gone() ? ExchangeOutcome::port_gone : ExchangeOutcome::garbled;
    // The request has left the line when the write returned, or once its bytes' wire time has passed when the
    // write returns sooner (a terminal takes the bytes into its buffer).
    const bool timed = speed_ > 0 && !over_stream_;
    const auto wire = std::chrono::microseconds(
        timed ? static_cast<std::int64_t>(record.sent_bytes.size()) * bits_per_char * 1000000 / speed_ : 0);
    const auto request_end = std::max(Clock::now(), write_start + wire);
    record_deadline_ = answer_deadline();
    got = reader_->receive(record.sent_bytes, request_end, record_deadline_);
    const bool echo_present = reader_->echo() == EchoState::present;
    record.echo_found = echo_present && !echo_present_before_;
    echo_present_before_ = echo_present;
    record.echo_doubt = got.echo_doubt;
    record.copy_suspected = got.copy_suspected;
    if (got.two_frames)
        return ExchangeOutcome::out_of_step; // two answers for one request: which is its own cannot be told
    if (got.timed_out) {
        if (reader_->gone())
            return ExchangeOutcome::port_gone;
        if (got.scan.result == AnswerScan::Result::lone_copy)
            return ExchangeOutcome::echo_only;
        // Silent is no byte at all; one or two bytes of noise alone are silence too. Bytes that began a frame
        // and never finished it are a garbled answer.
        const bool answer_bytes = std::find(got.roles.begin(), got.roles.end(), ByteRole::answer) != got.roles.end();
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
    const auto answer_end = got.time_of(got.scan.answer_end);
    record.answer_time = std::chrono::duration_cast<std::chrono::microseconds>(
        std::max<Clock::duration>(answer_end - request_end, Clock::duration::zero()));
    const frame::Answer answer = checked(record, got.bytes, got.scan.answer_begin, got.scan.answer_end);
    switch (answer.kind) {
    case frame::Answer::Kind::values:
        if (read_into != nullptr && record.function == frame::fn_read)
            std::copy(answer.words.begin(), answer.words.end(), read_into);
        return ExchangeOutcome::answered;
    case frame::Answer::Kind::exception:
        record.exception_code = answer.exception_code;
        return ExchangeOutcome::exception;
    case frame::Answer::Kind::bad_crc:
        return ExchangeOutcome::bad_crc;
    case frame::Answer::Kind::mismatch:
        break;
    }
    return ExchangeOutcome::garbled;
}

void Link::set_response_timeout(std::chrono::milliseconds timeout) {
    if (!is_open())
        return;
    if (mb_ctx) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
        modbus_set_response_timeout(mb_ctx.get(), static_cast<std::uint32_t>(us / 1000000),
                                    static_cast<std::uint32_t>(us % 1000000));
    }
    response_timeout_ = timeout;
    reader_->set_late_bound(timeout);
}

void Link::set_slave(int address) {
    if (mb_ctx) {
        modbus_set_slave(mb_ctx.get(), address);
        slave_ = modbus_get_slave(mb_ctx.get());
    } else if (transport_ && valid_slave_address(address)) {
        slave_ = address;
    }
}

int Link::slave() const { return is_open() ? slave_ : -1; }

bool Link::send_search_request(const std::vector<std::uint8_t> &request) {
    if (is_open() && !gate_open())
        close();
    LineReader *line = line_reader();
    return line != nullptr && line->send_search_request(request);
}

void Link::record_exchange(Exchange &record) {
    counted(record.outcome == ExchangeOutcome::answered);
    last_outcome_ = record.outcome;
    if (observer_)
        observer_(record);
}

} // namespace tonalit
