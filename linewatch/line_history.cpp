#include "line_history.h"

#include "registers.h"

#include <algorithm>
#include <utility>

namespace tonalit {

namespace {

constexpr int fn_read = 0x03;

std::int64_t step_number(LineStep::Clock::time_point at) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    const std::int64_t width = LineHistory::step.count();
    return ms >= 0 ? ms / width : -((-ms + width - 1) / width);
}

// The value the status poll's good read of reg brought. Other reads are left out even where they cover the
// register: a device search confirms each device it finds with such a read, at that device's address.
std::optional<std::uint16_t> polled_value(const Exchange &exchange, int reg) {
    if (!status_poll_read(exchange, reg) || exchange.outcome != ExchangeOutcome::answered || exchange.answer.empty())
        return std::nullopt;
    return exchange.answer.front();
}

} // namespace

bool status_poll_read(const Exchange &exchange, int reg) {
    return exchange.function == fn_read && exchange.first_register == reg && exchange.values.size() == 1 &&
           exchange.values.front() == 1;
}

std::optional<FailureKind> failure_kind(ExchangeOutcome outcome) {
    switch (outcome) {
    case ExchangeOutcome::answered:
        return std::nullopt;
    case ExchangeOutcome::silent:
        return FailureKind::silent;
    case ExchangeOutcome::garbled:
        return FailureKind::garbled;
    case ExchangeOutcome::bad_crc:
        return FailureKind::bad_crc;
    case ExchangeOutcome::exception:
        return FailureKind::exception;
    case ExchangeOutcome::out_of_step:
        return FailureKind::out_of_step;
    case ExchangeOutcome::collision:
        return FailureKind::collision;
    case ExchangeOutcome::late:
        return FailureKind::late;
    case ExchangeOutcome::echo_only:
        return FailureKind::echo_only;
    case ExchangeOutcome::port_gone:
        return FailureKind::port_gone;
    }
    return FailureKind::garbled;
}

std::optional<std::chrono::microseconds> answer_time_of(const Exchange &exchange) {
    if (exchange.answer_time)
        return exchange.answer_time;
    const bool over_tcp = exchange.sent_bytes.empty();
    if (!over_tcp || (exchange.outcome != ExchangeOutcome::answered && exchange.outcome != ExchangeOutcome::exception))
        return std::nullopt;
    return std::max(std::chrono::microseconds{0},
                    std::chrono::duration_cast<std::chrono::microseconds>(exchange.ended - exchange.sent));
}

LineHistory::LineHistory() : ring_(step_count) {}

void LineHistory::record(const Exchange &exchange, LineStep::Clock::time_point at) {
    const std::int64_t number = step_number(at);
    const auto count = static_cast<std::int64_t>(step_count);
    Slot &slot = ring_[static_cast<std::size_t>((number % count + count) % count)];
    if (number < slot.number)
        return; // older than the span: its place holds a newer step
    if (number > slot.number) {
        slot.number = number;
        slot.step = LineStep{};
        slot.step.start = LineStep::Clock::time_point{} + number * step;
    }
    LineStep &into = slot.step;
    ++into.exchanges;
    if (const auto time = answer_time_of(exchange)) {
        const std::int64_t us = time->count();
        into.fastest_us = into.answers == 0 ? us : std::min(into.fastest_us, us);
        into.slowest_us = into.answers == 0 ? us : std::max(into.slowest_us, us);
        ++into.answers;
    }
    if (const auto kind = failure_kind(exchange.outcome))
        ++into.failures[static_cast<std::size_t>(*kind)];
    for (auto [reg, value] : {std::pair{reg_volume, &LineStep::volume}, std::pair{reg_temp, &LineStep::temperature},
                              std::pair{reg_state, &LineStep::state}}) {
        const auto read = polled_value(exchange, reg);
        if (!read)
            continue;
        if (into.status_address != exchange.address) {
            into.volume = into.temperature = into.state = std::nullopt; // another device's values
            into.status_address = exchange.address;
        }
        into.*value = read;
    }
    ++revision_;
}

std::vector<LineStep> LineHistory::steps_until(LineStep::Clock::time_point now) const {
    const auto count = static_cast<std::int64_t>(step_count);
    const std::int64_t last = step_number(now);
    std::vector<LineStep> steps;
    for (std::int64_t number = last - count + 1; number <= last; ++number) {
        const Slot &slot = ring_[static_cast<std::size_t>((number % count + count) % count)];
        if (slot.number == number)
            steps.push_back(slot.step);
    }
    return steps;
}

void LineHistory::clear() {
    for (Slot &slot : ring_)
        slot = Slot{};
    ++revision_;
}

} // namespace tonalit
