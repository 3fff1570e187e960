#pragma once
// The command handshake's four wait forms: each polls reg_cmd with one-register reads, starting from
// a busy value of 1, and keeps the last value read when a read fails. Besides their own ends they also
// end when the device stays silent or busy past a bound, and when the link is closed under them.

#include "link.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace tonalit {

// The check point of a wait, called after each read: it takes in what the operator did meanwhile (the cancel
// into stop_requested, a disconnect or the window closing, which close the link) and returns.
using Pump = std::function<void()>;
// Calls the pump once, when there is one.
inline void pump_once(const Pump &pump) {
    if (pump)
        pump();
}

enum class WaitOutcome {
    idle,    // the device read back 0
    stopped, // stop_requested ended the wait
    silent,  // no read got an answer for WaitBounds::silent
    stuck,   // reads were answered but the device stayed busy past the command's bound
    closed,  // the link was closed during the wait (a disconnect, or the window closing)
};

// True for the outcomes after which an operation stops its device traffic and tells the operator (describe(),
// in modbus_exception.h, gives the words).
bool device_unresponsive(WaitOutcome outcome);

struct WaitBounds {
    std::chrono::milliseconds silent;
    std::chrono::milliseconds stuck;
};

// The bounds of each command's wait, in one place.
struct HandshakeBounds {
    WaitBounds slot_report{std::chrono::seconds(3), std::chrono::seconds(10)};
    WaitBounds chunk{std::chrono::seconds(3), std::chrono::seconds(10)};
    WaitBounds commit{std::chrono::seconds(3), std::chrono::seconds(30)};
    WaitBounds erase{std::chrono::seconds(3), std::chrono::seconds(120)};
};

// Clears stop_requested, then reads and pumps while busy and no stop is raised (tested before each read).
WaitOutcome wait_idle_stoppable(Link &link, bool &stop_requested, const Pump &pump, WaitBounds bounds);
// Reads and pumps while busy; does not look at stop_requested.
WaitOutcome wait_idle_pumped(Link &link, const Pump &pump, WaitBounds bounds);
// Reads back to back until idle, without pumping.
WaitOutcome wait_idle_blocking(Link &link, WaitBounds bounds);
// Reads, pumps and leaves when stop_requested is raised (tested after each read); does not clear it.
WaitOutcome wait_idle_pumped_stop(Link &link, const bool &stop_requested, const Pump &pump, WaitBounds bounds);

// How the writes of one command went: idle when its code went out, silent when a parameter stayed unanswered
// after its repeats and the code was not sent, closed when the link was closed under the sequence.
struct CommandSent {
    WaitOutcome outcome = WaitOutcome::idle;
    bool code_answered = false;
};
// The one rule for a command's parameters (registers 10 to 13, the data window, reg_arg): the code goes out
// only when they all arrived, for sent on what those registers held before it would act on another slot or
// size. parameters_arrived is the answered writes of the set-up, taken in order (a && chain stops at the
// first that stayed unanswered). The code is written once, never repeated: the device may have carried it out.
CommandSent send_command(Link &link, bool parameters_arrived, std::uint16_t code);

} // namespace tonalit
