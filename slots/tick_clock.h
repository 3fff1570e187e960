#pragma once
// The millisecond clock of the upload's timing, injectable so that a test sets the time.

#include <chrono>
#include <cstdint>
#include <functional>

namespace tonalit {

// Milliseconds as an unsigned 32-bit count that wraps; only differences between two readings mean anything.
using TickClock = std::function<std::uint32_t()>;

inline std::uint32_t tick_count() {
    const auto since_start = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_start).count());
}

} // namespace tonalit
