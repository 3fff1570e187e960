#pragma once
// A device's history on the line read as the technician would read it, in plain words: what the pattern of
// outcomes says and what to check. The exchange log's page, the main window's hint for a device that says
// nothing and tonalit-cli all take their words from here.

#include "control_texts.h"
#include "line_statistics.h"

#include <chrono>
#include <string>

namespace tonalit {

enum class LineCondition {
    no_exchange,  // nothing sent yet
    silent,       // nothing comes back, and never did
    stopped,      // answered until a time, nothing since
    garbled,      // bytes come back, but never a whole answer
    echo_only,    // only the adapter's echo of each request comes back
    late,         // whole answers, but after the time-out
    out_of_step,  // whole answers, but not this request's: two for one request, or an earlier one's come late
    refused,      // only exception answers
    port_gone,    // the port vanished under the link
    busy,         // answers, but the command in reg_cmd is never done
    unanswered,   // answered every request until a time, then a few went unanswered: too few to say more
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
    std::string search = control_texts::search_button;
};

// After at least this many requests in a row with no good answer, a device that answered before counts as one
// that has stopped answering: more on a line that lost answers before, so that its losses are no stop.
constexpr std::uint64_t stopped_answering_run = 6;
// The run of failures after which a device that answered counts as stopped, given its losses before.
std::uint64_t stopped_run(const AddressStatistics &statistics);
// How long a device may answer reg_cmd busy for the command it was given before it counts as one that never
// finishes it: the bound the command's own wait gives it.
std::chrono::milliseconds busy_bound(std::uint16_t command);

LineVerdict line_verdict(const AddressStatistics &statistics, const LineContext &context);
// The device gives no good answer at present: silent, stopped, garbled, echo only, late, out of step, refusing,
// or its port is gone.
bool no_good_answer(LineCondition condition);
// The condition's name for scripts and reports ("silent", "refused_some", ...).
const char *condition_name(LineCondition condition);

// Whether the polled device has said nothing for long enough to tell the operator what to check: a run of
// failed requests to the polled address since its last good answer (or since the connect). A silent device
// makes the run within about four seconds of the connect; a line that loses one answer in a hundred makes
// one of four in a row about once in a hundred million requests.
class SilenceWatch {
public:
    static constexpr std::uint64_t failures_for_hint = 4;

    // A new connect, or the poll following the device to a new address: nothing seen yet.
    void restart() { silent_ = false; }
    // The polled address's statistics now; null when nothing was sent to it yet.
    void look(const AddressStatistics *polled);
    bool silent() const { return silent_; }

private:
    bool silent_ = false;
};

} // namespace tonalit
