#include "handshake.h"

#include "registers.h"

namespace tonalit {

namespace {

using Clock = std::chrono::steady_clock;

// The shared loop of the four forms. stop_before and stop_after point at stop_requested where the
// form tests it before or after a read; pump is empty for the blocking form.
WaitOutcome poll_until_idle(Link &link, const bool *stop_before, const bool *stop_after, const Pump *pump,
                            WaitBounds bounds) {
    const auto start = Clock::now();
    auto last_answer = start;
    std::uint16_t busy = 1;
    while (true) {
        if (stop_before != nullptr && *stop_before)
            return WaitOutcome::stopped;
        if (!link.is_open())
            return WaitOutcome::closed;
        if (link.read_register(reg_cmd, busy))
            last_answer = Clock::now();
        if (pump != nullptr && *pump)
            (*pump)();
        if (!link.is_open())
            return WaitOutcome::closed;
        if (busy == cmd_idle)
            return WaitOutcome::idle;
        if (stop_after != nullptr && *stop_after)
            return WaitOutcome::stopped;
        const auto now = Clock::now();
        if (now - last_answer >= bounds.silent)
            return WaitOutcome::silent;
        if (now - start >= bounds.stuck)
            return WaitOutcome::stuck;
    }
}

} // namespace

bool device_unresponsive(WaitOutcome outcome) {
    return outcome == WaitOutcome::silent || outcome == WaitOutcome::stuck;
}

WaitOutcome wait_idle_stoppable(Link &link, bool &stop_requested, const Pump &pump, WaitBounds bounds) {
    stop_requested = false;
    return poll_until_idle(link, &stop_requested, nullptr, &pump, bounds);
}

WaitOutcome wait_idle_pumped(Link &link, const Pump &pump, WaitBounds bounds) {
    return poll_until_idle(link, nullptr, nullptr, &pump, bounds);
}

WaitOutcome wait_idle_blocking(Link &link, WaitBounds bounds) {
    return poll_until_idle(link, nullptr, nullptr, nullptr, bounds);
}

WaitOutcome wait_idle_pumped_stop(Link &link, const bool &stop_requested, const Pump &pump, WaitBounds bounds) {
    return poll_until_idle(link, nullptr, &stop_requested, &pump, bounds);
}

CommandSent send_command(Link &link, bool parameters_arrived, std::uint16_t code) {
    CommandSent sent;
    if (parameters_arrived)
        sent.code_answered = link.write_register(reg_cmd, code);
    if (!link.is_open())
        sent.outcome = WaitOutcome::closed;
    else if (!parameters_arrived)
        sent.outcome = WaitOutcome::silent;
    return sent;
}

} // namespace tonalit
