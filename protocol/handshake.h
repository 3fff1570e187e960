#pragma once
// The command handshake's four wait forms: each polls reg_cmd with one-register reads, starting from
// a busy value of 1, and keeps the last value read when a read fails. Besides their own ends they also
// end when the device stays silent or busy past a bound, and when the link is closed under them.

#include "link.h"

#include <chrono>
#include <functional>
#include <string>

namespace tonalit {

// Dispatches the window's pending events (input, painting, timer ticks) and returns.
using Pump = std::function<void()>;

enum class WaitOutcome {
    idle,    // the device read back 0
    stopped, // stop_requested ended the wait
    silent,  // no read got an answer for WaitBounds::silent
    stuck,   // reads were answered but the device stayed busy past the command's bound
    closed,  // the link was closed during the wait (a disconnect, or the window closing)
};

// True for the outcomes after which an operation stops its device traffic and tells the operator.
bool device_unresponsive(WaitOutcome outcome);
// The operator's text for an outcome; empty where nothing is to be said.
std::string describe(WaitOutcome outcome);
// The same, and when the link's last request was refused with an exception, a second line that names it: a
// device that refuses is heard, and what it says is what the operator needs to know.
std::string describe(WaitOutcome outcome, const Link &link);
// The caption of the box that shows describe()'s text.
inline const char *const error_caption = "Ошибка";
// What the window shows for a value whose read failed.
inline const char *const unread_value_text = "...";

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

} // namespace tonalit
