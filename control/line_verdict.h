#pragma once
// The line's statistics for one address read as the technician would read them, in plain words: what the
// pattern of outcomes says and what to check. The exchange log's page, the main window's hint for a device
// that says nothing and tonalit-cli all take their words from here.

#include "line_statistics.h"

#include <string>

namespace tonalit {

enum class LineCondition {
    no_exchange,  // nothing sent yet
    silent,       // nothing comes back
    garbled,      // bytes come back, but never a whole answer
    refused,      // only exception answers
    noisy,        // answers, but some were lost or garbled, or came only on a repeat
    refused_some, // answers, and exceptions to some requests
    stray_bytes,  // every request answered, with bytes between the frames dropped
    echo,         // every request answered through an adapter that echoes
    clean,        // every request answered
};

struct LineVerdict {
    LineCondition condition = LineCondition::no_exchange;
    std::string text;
};

struct LineContext {
    int speed = 0;        // the line speed in bit/s; 0 when unknown
    bool gateway = false; // a Modbus TCP gateway: no line speed of ours
    // How the technician starts the device search from where the verdict is read.
    std::string search = "«Поиск устройств»";
};

// After this many requests in a row with no good answer, a device that answered before counts as one that
// has stopped answering.
constexpr std::uint64_t stopped_answering_run = 6;

LineVerdict line_verdict(const AddressStatistics &statistics, const LineContext &context);
// The device gives no good answer at present: silent, garbled or refusing.
bool no_good_answer(LineCondition condition);
// The condition's name for scripts and reports ("silent", "refused_some", ...).
const char *condition_name(LineCondition condition);

// Whether the polled device has said nothing for long enough to tell the operator what to check: status
// ticks are counted from the last one in which a good answer came from the polled address.
class SilenceWatch {
public:
    static constexpr int ticks_for_hint = 3;

    // A new connect, or the poll following the device to a new address: nothing counted yet.
    void restart();
    // The polled address's good answers so far; more than last time means it answered.
    void answers(std::uint64_t answered);
    // A status tick passed.
    void tick();
    bool silent() const { return silent_ticks_ >= ticks_for_hint; }

private:
    std::uint64_t answered_seen_ = 0;
    int silent_ticks_ = 0;
    bool answered_since_tick_ = false;
};

} // namespace tonalit
