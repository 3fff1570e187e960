#pragma once
// The device search's exchanges on a serial line. They read the line themselves instead of through the
// library, so that an absent address costs its time-out and no more (no drain after it, no hold of the next
// answer), and so that a late answer, which names its address in its first byte, is handed back instead of
// being taken for a failure or thrown away. Over a Modbus TCP gateway, which matches each answer to its
// request, they are the link's ordinary reads.

#include "link.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace tonalit {

// A whole frame that came from the line while the search waited for another address, or after it.
struct HeardFrame {
    using Clock = std::chrono::steady_clock;
    int address = 0;
    bool crc_ok = false;
    std::vector<std::uint8_t> bytes; // the frame, CRC included
    Clock::time_point at{};
    // A good answer to a read of one register: its value.
    bool single_value(std::uint16_t &value) const;
    // Shaped as an answer to a read of one register, whatever its CRC.
    bool answers_single_read() const;
};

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
    void reopened() { rx_.clear(); }
    // The speed the open serial port runs at, as its terminal settings say (a speed the library does not
    // know opens at 9600); over a gateway, or when that cannot be read, the speed the link was opened with.
    int port_speed() const;
    // The most bytes that made no frame in one burst, since the last request sent (a read starts it afresh).
    int junk_since_request() const { return junk_max_; }

private:
    // Reads the line until the deadline or a whole frame of the address (-1: none), which goes into own;
    // the frames of other addresses go into others.
    bool collect(int address, Clock::time_point deadline, HeardFrame &own, std::vector<HeardFrame> &others);
    // Takes the whole frames at the front of the bytes received; true when one of the address was among them.
    bool take_frames(int address, HeardFrame &own, std::vector<HeardFrame> &others);

    Link &link_;
    Cancelled cancelled_;
    std::vector<std::uint8_t> rx_; // bytes received that do not make a whole frame yet
    // The request just sent, as an adapter that gives back what it sends would return it first: dropped
    // when it comes, forgotten at the first byte that differs.
    std::vector<std::uint8_t> echo_;
    // Drops the echo from the front of the bytes received; false while the bytes so far may still be it.
    bool echo_settled();
    Clock::time_point last_byte_{};
    // Bytes dropped because they made no frame: count them into the burst they came in.
    void junk(std::size_t bytes);
    int burst_junk_ = 0; // in the burst being taken in; a good frame or a quiet line starts a new one
    int junk_max_ = 0;
};

} // namespace tonalit
