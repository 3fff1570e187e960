#pragma once
// What the verdict tests share, on hand-made statistics and on real lines: the verdict's words they look for,
// and an exchange made by hand.

#include "exchange.h"

#include <chrono>

namespace tonalit::test {

inline constexpr const char *check_address = "Проверьте адрес, скорость, провода A/B и питание устройства";
inline constexpr const char *check_speed =
    "проверьте скорость и чётность, терминатор линии, помехи; нет ли второго устройства";

// A write at address with this outcome, round trip and repeat count.
inline Exchange exchange(int address, ExchangeOutcome outcome, int round_trip_us = 0, int repeat = 0) {
    Exchange e;
    e.address = address;
    e.function = 0x06;
    e.outcome = outcome;
    e.repeat = repeat;
    e.sent = Exchange::Clock::time_point{};
    e.ended = e.sent + std::chrono::microseconds(round_trip_us);
    return e;
}

} // namespace tonalit::test
