#pragma once
// A USB serial adapter's latency timer: the bytes it receives wait in its buffer until the timer next
// expires, every period, so a short answer reaches the computer up to one period after its last byte.

#include <chrono>

namespace tonalit::sim {

class AdapterLatency {
public:
    using Clock = std::chrono::steady_clock;

    // A zero period passes every answer on at once.
    AdapterLatency(std::chrono::milliseconds period, Clock::time_point epoch) : period_(period), epoch_(epoch) {}

    // When an answer whose last byte came at last_byte reaches the computer: the next expiry at or after it.
    Clock::time_point release(Clock::time_point last_byte) const {
        if (period_.count() <= 0 || last_byte <= epoch_)
            return last_byte;
        const Clock::duration period = period_;
        const auto periods = (last_byte - epoch_ + period - Clock::duration(1)) / period;
        return epoch_ + periods * period;
    }

private:
    std::chrono::milliseconds period_;
    Clock::time_point epoch_;
};

} // namespace tonalit::sim
