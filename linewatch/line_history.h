#pragma once
// The line over the last minutes, as the window's chart draws it: time in steps of half a second, and per step
// the range of the answer times, the failed exchanges by kind and the status registers last read. The exchange
// log feeds it with every exchange, so it is cheap: a ring of fixed size, no allocation after its creation.

#include "link.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace tonalit {

// The ways an exchange fails that the chart marks, one row each.
enum class FailureKind { silent, garbled, bad_crc, exception, out_of_step, collision, late, echo_only, port_gone };
constexpr int failure_kinds = 9;
// Nullopt for a good answer.
std::optional<FailureKind> failure_kind(ExchangeOutcome outcome);

// From the request's end to the answer's last byte, as the link measured it. Over TCP, where no bytes are seen,
// an answer or a refusal the link did not time is given the whole exchange from its sending; on a serial line
// that span holds the waits around the answer, so an exchange without the link's time has none.
std::optional<std::chrono::microseconds> answer_time_of(const Exchange &exchange);

// The status poll's read of one status register (one register each, at the polled device's address).
bool status_poll_read(const Exchange &exchange, int reg);

struct LineStep {
    using Clock = std::chrono::system_clock;
    Clock::time_point start{}; // the wall-clock time the step begins
    std::uint32_t exchanges = 0;
    std::uint32_t answers = 0;                   // of them, with an answer time
    std::int64_t fastest_us = 0, slowest_us = 0; // answer times, while answers > 0
    std::array<std::uint32_t, failure_kinds> failures{};
    // The last value of each status register that the status poll read in the step, and the address it read
    // them at (-1 none): a step holds one device's values, those of the latest address polled in it.
    std::optional<std::uint16_t> volume, temperature, state;
    int status_address = -1;

    std::uint32_t failed(FailureKind kind) const { return failures[static_cast<std::size_t>(kind)]; }
};

class LineHistory {
public:
    static constexpr std::chrono::milliseconds step{500};
    static constexpr std::chrono::minutes span{10};
    static constexpr std::size_t step_count = span / step;

    LineHistory();

    // An exchange sent at `at`; one older than the span before the newest step recorded is dropped.
    void record(const Exchange &exchange, LineStep::Clock::time_point at);
    // The steps that hold an exchange within the span before `now` (its step included), oldest first.
    std::vector<LineStep> steps_until(LineStep::Clock::time_point now) const;
    // Changes with every exchange recorded and with a clear: a reader that saw it has nothing new to draw.
    std::uint64_t revision() const { return revision_; }
    void clear();

private:
    struct Slot {
        std::int64_t number = -1; // the step it holds, counted from the clock's epoch; -1 none
        LineStep step;
    };
    std::vector<Slot> ring_; // a step n lives at n % step_count
    std::uint64_t revision_ = 0;
};

} // namespace tonalit
