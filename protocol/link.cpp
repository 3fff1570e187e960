#include "link.h"

#include "port_name.h"
#include "registers.h"

#include <modbus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <unistd.h>

namespace tonalit {

namespace {

// A late answer that starts within this quiet time after a failed request is drained with it.
constexpr int drain_quiet_ms = 200;
// Draining never takes longer than this, even on a line that keeps sending.
constexpr int drain_max_ms = 1000;
// An answer later still arrives while a later request waits, and would be taken for its answer. So after a
// failure each good answer is held against the line for as long as it came after the first request that went
// unanswered (plus a margin, at most linger_max): were it that request's late answer, the device, one step
// behind, would send the next answer within that time, and both are then refused. The first good answer with
// a quiet line after it puts the link back in step. A device later than linger_max cannot be told from one
// that answers in time.
constexpr auto linger_margin = std::chrono::milliseconds(100);
constexpr auto linger_max = std::chrono::milliseconds(1500);

// Bytes after an answer that cannot be a frame (the shortest, an exception answer, has 5) are turnaround
// noise of an RS-485 adapter, once the line has been quiet this long after them.
constexpr int noise_max_bytes = 2;
constexpr int noise_quiet_ms = 20;

// A Modbus exception answer (codes 1 to 11) was a whole, timely frame: nothing is left on the line to drain.
bool exception_answer(int error) { return error >= EMBXILFUN && error <= EMBXGTAR; }

ExchangeOutcome failure_outcome(int error) {
    if (error > MODBUS_ENOBASE && error <= MODBUS_ENOBASE + 11)
        return ExchangeOutcome::exception;
    if (error == ETIMEDOUT)
        return ExchangeOutcome::timed_out;
    if (error == EMBBADCRC)
        return ExchangeOutcome::bad_crc;
    return ExchangeOutcome::bad_answer;
}

} // namespace

void Link::ContextCloser::operator()(_modbus *ctx) const {
    modbus_close(ctx);
    modbus_free(ctx);
}

bool valid_slave_address(int address) { return address >= slave_address_min && address <= slave_address_max; }

std::string slave_address_refusal(const std::string &text) {
    return "Недопустимый адрес устройства: " + text + ". Адрес должен быть целым числом от " +
           std::to_string(slave_address_min) + " до " + std::to_string(slave_address_max) + ".";
}

OpenResult Link::open(const std::string &port, int speed, int address) {
    close();
    open_errno_ = 0;
    // A connect the operator has left while it waited its turn opens nothing.
    if (!gate_open()) {
        open_errno_ = ECANCELED;
        return OpenResult::open_failed;
    }
    if (!port_name_acceptable(port) || !valid_slave_address(address))
        return OpenResult::setup_failed;
    const OpenResult result = names_gateway(port) ? open_gateway(port) : open_serial(port, speed);
    if (result == OpenResult::opened) {
        out_of_step_risk_ = false;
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
    mb_ctx.reset(ctx);
    out_of_step_risk_ = false;
    late_bound_ = std::chrono::milliseconds(0);
    over_tcp_ = false;
    speed_ = speed;
    hold_.hold();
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

void Link::close() {
    mb_ctx.reset();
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
    Exchange record = request_record(0x03, reg, {static_cast<std::uint16_t>(count)});
    const bool good = exchange(record, [&](modbus_t *ctx) {
        if (modbus_read_registers(ctx, reg, count, scratch) != count)
            return false;
        if (observer_)
            record.answer.assign(scratch, scratch + count);
        return true;
    });
    if (!counted(good))
        return false;
    std::copy(scratch, scratch + count, values);
    return true;
}

bool Link::write_register(int reg, std::uint16_t value) {
    return write_repeated(0x06, reg, {value},
                          [&](modbus_t *ctx) { return modbus_write_register(ctx, reg, value) == 1; });
}

bool Link::write_registers(int reg, int count, const std::uint16_t *values) {
    return write_repeated(0x10, reg, std::vector<std::uint16_t>(values, values + std::max(count, 0)),
                          [&](modbus_t *ctx) { return modbus_write_registers(ctx, reg, count, values) == count; });
}

bool Link::write_repeated(int function, int reg, const std::vector<std::uint16_t> &values,
                          const std::function<bool(modbus_t *)> &call) {
    int tries = write_repeatable(reg, static_cast<int>(values.size())) ? 1 + write_repeats : 1;
    while (true) {
        Exchange record = request_record(function, reg, values);
        if (counted(exchange(record, call)))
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

bool Link::exchange(Exchange &record, const std::function<bool(modbus_t *)> &call) {
    if (mb_ctx && !gate_open())
        close();
    if (!mb_ctx)
        return false;
    discard_unasked();
    const auto sent = Clock::now();
    bool good = call(mb_ctx.get());
    const int error = errno;
    record.outcome = good ? ExchangeOutcome::answered : failure_outcome(error);
    if (good) {
        good = answer_in_step();
        if (!good)
            record.outcome = ExchangeOutcome::out_of_step;
    } else {
        after_failure(error, sent);
    }
    last_outcome_ = record.outcome;
    if (record.outcome == ExchangeOutcome::exception) {
        record.exception_code = error - MODBUS_ENOBASE;
        last_exception_code_ = record.exception_code;
        ++exception_answers_;
    }
    if (observer_) {
        record.sent = sent;
        record.ended = Clock::now();
        observer_(record);
    }
    return good;
}

void Link::set_response_timeout(std::chrono::milliseconds timeout) {
    if (!mb_ctx)
        return;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    modbus_set_response_timeout(mb_ctx.get(), static_cast<std::uint32_t>(us / 1000000),
                                static_cast<std::uint32_t>(us % 1000000));
    late_bound_ = timeout;
}

void Link::set_slave(int address) {
    if (mb_ctx)
        modbus_set_slave(mb_ctx.get(), address);
}

int Link::slave() const { return mb_ctx ? modbus_get_slave(mb_ctx.get()) : -1; }

// Discards whatever the device still sends for the failed request. A Modbus exception answer was a whole,
// timely frame; after a time-out or a frame that answered another request, an answer may still come.
void Link::after_failure(int error, Clock::time_point sent) {
    if (exception_answer(error))
        return;
    // A corrupted answer was still a whole answer: the device is in step. Over TCP the library matches each
    // answer to its request by transaction id, so a late answer is refused there and never taken.
    if (error != EMBBADCRC && !over_tcp_ && !out_of_step_risk_) {
        out_of_step_risk_ = true;
        first_unanswered_sent_ = sent;
    }
    drain();
}

// Bytes waiting before a request is sent answer nothing the panel still waits for: a device a step behind
// sent them. They go, and the next answers are held against the line as after a failure.
void Link::discard_unasked() {
    pollfd pfd{modbus_get_socket(mb_ctx.get()), POLLIN, 0};
    if (pfd.fd < 0 || poll(&pfd, 1, 0) <= 0 || (pfd.revents & POLLIN) == 0)
        return;
    if (take_noise(pfd.fd))
        return;
    modbus_flush(mb_ctx.get());
    if (!over_tcp_ && !out_of_step_risk_) {
        out_of_step_risk_ = true;
        first_unanswered_sent_ = Clock::time_point{}; // when the request they answered went out is unknown
    }
}

bool Link::bytes_within(int ms) {
    constexpr int step_ms = 20;
    const int fd = modbus_get_socket(mb_ctx.get());
    if (fd < 0)
        return false;
    pollfd pfd{fd, POLLIN, 0};
    for (int left = ms; left > 0 && gate_open(); left -= step_ms) {
        const int ready = poll(&pfd, 1, std::min(left, step_ms));
        if (ready != 0)
            return ready > 0 && (pfd.revents & POLLIN) != 0;
    }
    return false;
}

// Waits until the line has been quiet for drain_quiet_ms, then flushes the library's side.
void Link::drain() {
    const int fd = modbus_get_socket(mb_ctx.get());
    const auto deadline = Clock::now() + std::chrono::milliseconds(drain_max_ms);
    unsigned char discard[256];
    // Under a search's short time-out a late answer is one that starts within a quarter of it.
    const int quiet_ms =
        late_bound_.count() > 0 ? std::max(1, static_cast<int>(late_bound_.count()) / 4) : drain_quiet_ms;
    while (Clock::now() < deadline && bytes_within(quiet_ms)) {
        if (::read(fd, discard, sizeof discard) <= 0)
            break;
    }
    modbus_flush(mb_ctx.get());
}

// After a failure, a good answer counts only when no further answer follows it; one that does shows the
// device a step behind, and this answer belonged to an earlier request.
bool Link::answer_in_step() {
    if (!out_of_step_risk_)
        return true;
    const Clock::duration hold_max =
        late_bound_.count() > 0 ? Clock::duration(late_bound_) : Clock::duration(linger_max);
    const auto linger = std::min<Clock::duration>(Clock::now() - first_unanswered_sent_, hold_max) + linger_margin;
    const auto until = Clock::now() + linger;
    for (auto left = linger; left > Clock::duration::zero(); left = until - Clock::now()) {
        const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        if (!bytes_within(ms))
            break;
        if (!take_noise(modbus_get_socket(mb_ctx.get()))) {
            drain();
            return false;
        }
    }
    if (!gate_open())
        return false; // the operator closed the connection before the answer could be trusted
    out_of_step_risk_ = false;
    return true;
}

// Reads what is waiting until the line is quiet; true when it was at most noise_max_bytes, which cannot be
// a frame and are dropped. More than that may be an answer: the caller drains it.
bool Link::take_noise(int fd) {
    unsigned char bytes[noise_max_bytes + 1];
    int taken = 0;
    pollfd pfd{fd, POLLIN, 0};
    while (taken <= noise_max_bytes) {
        const ssize_t got = ::read(fd, bytes + taken, static_cast<std::size_t>(noise_max_bytes + 1 - taken));
        if (got <= 0)
            return taken > 0;
        taken += static_cast<int>(got);
        if (taken > noise_max_bytes || poll(&pfd, 1, noise_quiet_ms) <= 0 || (pfd.revents & POLLIN) == 0)
            break;
    }
    return taken <= noise_max_bytes;
}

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
