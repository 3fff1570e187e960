#include "device_counters.h"

#include <algorithm>

namespace tonalit::cli {

const char *outcome_name(ExchangeOutcome outcome) {
    switch (outcome) {
    case ExchangeOutcome::answered:
        return "answered";
    case ExchangeOutcome::silent:
        return "silent";
    case ExchangeOutcome::garbled:
        return "garbled";
    case ExchangeOutcome::bad_crc:
        return "bad_crc";
    case ExchangeOutcome::exception:
        return "exception";
    case ExchangeOutcome::out_of_step:
        return "out_of_step";
    case ExchangeOutcome::collision:
        return "collision";
    case ExchangeOutcome::late:
        return "late";
    case ExchangeOutcome::echo_only:
        return "echo_only";
    case ExchangeOutcome::port_gone:
        return "port_gone";
    }
    return "unknown";
}

void count_exchange(DeviceCounters &counters, const Exchange &exchange, std::chrono::system_clock::time_point now) {
    const auto position = std::find(served_outcomes.begin(), served_outcomes.end(), exchange.outcome);
    if (position != served_outcomes.end())
        ++counters.outcomes[static_cast<std::size_t>(position - served_outcomes.begin())];
    if (exchange.repeat > 0)
        ++counters.repeats;
    counters.noise_bytes += static_cast<std::uint64_t>(std::max(exchange.noise_bytes, 0));
    counters.echo_bytes += static_cast<std::uint64_t>(std::max(exchange.echo_bytes, 0));
    // Answers only; a link that does not time the answer itself gives the exchange's whole time.
    const bool answer = exchange.outcome == ExchangeOutcome::answered ||
                        exchange.outcome == ExchangeOutcome::exception || exchange.outcome == ExchangeOutcome::bad_crc;
    if (exchange.answer_time || answer) {
        const auto time = exchange.answer_time
                              ? *exchange.answer_time
                              : std::chrono::duration_cast<std::chrono::microseconds>(exchange.ended - exchange.sent);
        const double seconds = std::chrono::duration<double>(time).count();
        AnswerTimes &times = counters.answer_times;
        const auto bucket = std::lower_bound(answer_time_bounds.begin(), answer_time_bounds.end(), seconds);
        if (bucket != answer_time_bounds.end())
            ++times.buckets[static_cast<std::size_t>(bucket - answer_time_bounds.begin())];
        ++times.count;
        times.sum_seconds += seconds;
    }
    if (exchange.outcome == ExchangeOutcome::answered)
        counters.last_answer = now;
}

} // namespace tonalit::cli
