#pragma once
// The device search's exchanges on an RTU line. They go through the line's reader around its drain and hold,
// so that an absent address costs its time-out and no more (no drain after it, no hold of the next answer),
// and so that a late answer, which names its address in its first byte, is handed back instead of being taken
// for a failure or thrown away. Over a Modbus TCP gateway, which matches each answer to its request, they are
// the link's ordinary reads.

#include "exchange.h"
#include "line_reader.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace tonalit {

class Link;

struct SearchAnswer {
    // answered, exception, bad_crc (a frame of the address shaped as the answer, with a wrong CRC), garbled
    // (more bytes than noise came that made no frame of the address), silent.
    ExchangeOutcome outcome = ExchangeOutcome::silent;
    std::vector<std::uint16_t> values;            // an answered read's registers
    std::vector<HeardFrame> others;               // frames of other addresses heard meanwhile, in order
    std::chrono::steady_clock::time_point sent{}; // when the request went out; frames before it answer none
};

class SearchLine {
public:
    using Clock = std::chrono::steady_clock;
    // True when the search is to end now: a wait for the line ends within a few milliseconds of it.
    using Cancelled = std::function<bool()>;

    SearchLine(Link &link, Cancelled cancelled);

    // One read at the address, awaited for the allowance: it ends at the first frame of that address that
    // can answer it (answered, garbled, an exception) or at the allowance, which a frame still arriving then
    // extends until it is whole. Shown to the link's observer as any read.
    SearchAnswer read(int address, int reg, int count, std::chrono::milliseconds allowance);
    // The frames that come within the time, without a request; ends early on a cancel.
    std::vector<HeardFrame> listen(std::chrono::milliseconds time);
    // Forgets the bytes of a frame not yet whole: the link was opened again, at another speed.
    void reopened();
    // The speed the open serial port runs at (a speed the line does not know opens at 9600); over a
    // gateway, the speed the link was opened with.
    int port_speed() const;
    // The most bytes that made no frame in one burst, since the last request sent (a read starts it afresh).
    int junk_since_request() const;

private:
    Link &link_;
    Cancelled cancelled_;
};

} // namespace tonalit
