#pragma once
// What the exporter counts of one device's exchanges: outcomes, repeats, dropped bytes, answer times and the
// time of the last good answer. Fed from the link's exchange observer by count_exchange alone, so that what
// is counted is decided in one place.

#include "link.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

namespace tonalit::cli {

// The outcomes in the order they are served; outcome_name gives each its label value.
inline constexpr std::array<ExchangeOutcome, 10> served_outcomes = {
    ExchangeOutcome::answered,  ExchangeOutcome::silent,      ExchangeOutcome::garbled,   ExchangeOutcome::bad_crc,
    ExchangeOutcome::exception, ExchangeOutcome::out_of_step, ExchangeOutcome::collision, ExchangeOutcome::late,
    ExchangeOutcome::echo_only, ExchangeOutcome::port_gone,
};
const char *outcome_name(ExchangeOutcome outcome);

// The answer times' histogram: the upper bounds of its buckets, in seconds.
inline constexpr std::array<double, 11> answer_time_bounds = {0.002, 0.005, 0.01, 0.02, 0.05, 0.1,
                                                              0.2,   0.3,   0.5,  1.0,  2.0};

struct AnswerTimes {
    std::array<std::uint64_t, answer_time_bounds.size()> buckets{}; // each bucket alone, not yet cumulative
    std::uint64_t count = 0;
    double sum_seconds = 0;
};

struct DeviceCounters {
    std::array<std::uint64_t, served_outcomes.size()> outcomes{}; // by position in served_outcomes
    std::uint64_t repeats = 0;     // sendings that repeated a write whose answer did not come
    std::uint64_t noise_bytes = 0; // turnaround noise dropped around its exchanges
    std::uint64_t echo_bytes = 0;  // the adapter's echo stripped
    AnswerTimes answer_times;
    // The wall-clock time of the last good answer; nullopt until one came.
    std::optional<std::chrono::system_clock::time_point> last_answer;
};

// Counts one exchange with the device; `now` is the wall-clock time it ended.
void count_exchange(DeviceCounters &counters, const Exchange &exchange, std::chrono::system_clock::time_point now);

} // namespace tonalit::cli
