#pragma once
// What the line did, per bus address: the outcomes of the exchanges, the repeats and dropped bytes, the
// round trips. Fed by the link's observer on the requesting thread, so it is cheap: no allocation except
// for the first exchange with an address, the round-trip median from a fixed histogram.

#include "link.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tonalit {

// Round trips of the answers in a fixed histogram: 0.1 ms steps below 10 ms, 1 ms steps below 100 ms and
// 10 ms steps up to 2 s, so the median is known to within one step.
class RoundTrips {
public:
    void add(std::chrono::microseconds round_trip);
    std::uint64_t count() const { return count_; }
    // Microseconds; 0 while nothing was added.
    std::int64_t min_us() const { return count_ ? min_us_ : 0; }
    std::int64_t max_us() const { return max_us_; }
    std::int64_t median_us() const;

private:
    static constexpr int fine_steps = 100, medium_steps = 90, coarse_steps = 190;
    static constexpr int buckets = fine_steps + medium_steps + coarse_steps + 1; // the last: 2 s and over
    static int bucket(std::int64_t us);
    static std::int64_t bucket_middle_us(int bucket);

    std::array<std::uint32_t, buckets> histogram_{};
    std::uint64_t count_ = 0;
    std::int64_t min_us_ = 0, max_us_ = 0;
};

// The Modbus exception codes 1 to 11; others count in slot 0.
constexpr int exception_code_slots = 12;

struct AddressStatistics {
    using Clock = Exchange::Clock;
    int address = 0;
    std::uint64_t requests = 0; // every sending, repeats included
    std::uint64_t answered = 0; // good answers
    // No answer came: nothing at all (silent), only the adapter's echo, or the port vanished; timed_out counts
    // the three.
    std::uint64_t timed_out = 0, silent = 0, echo_only = 0, port_gone = 0;
    // Bytes that made no good frame: a bad CRC, or no frame at all (bad_answer: garbled, or a collision).
    std::uint64_t bad_crc = 0, bad_answer = 0, out_of_step = 0;
    // Whole answers that came after the time-out, and how late the latest and the latest of them all were.
    std::uint64_t late = 0;
    std::chrono::milliseconds late_by_last{0}, late_by_max{0};
    std::array<std::uint64_t, exception_code_slots> exceptions{};
    std::uint64_t repeats = 0;            // repeats of a write whose answer did not come
    std::uint64_t answered_on_repeat = 0; // of them, answered
    std::uint64_t noise_bytes = 0, echo_bytes = 0;
    std::uint64_t echo_doubts = 0; // writes taken on one copy of themselves where the echo had been seen
    RoundTrips round_trips; // answer times of good answers and exception answers

    // When the last good answer came (steady and wall clock), and the requests and failures from the first
    // good answer to the last: the device's loss rate while it answered.
    Clock::time_point last_answer{};
    std::chrono::system_clock::time_point last_answer_wall{};
    std::uint64_t requests_while_answering = 0, lost_while_answering = 0;
    std::uint64_t requests_to_first_answer = 0, lost_to_first_answer = 0;

    // The requests since the last good answer, by how they failed.
    struct Run {
        std::uint64_t timed_out = 0, garbled = 0, exceptions = 0, noise_bytes = 0;
        std::uint64_t late = 0, echo_only = 0, port_gone = 0;
        std::uint64_t out_of_step = 0; // of garbled: whole answers refused as not this request's
        std::uint64_t failed() const { return timed_out + garbled + exceptions + late; }
    } since_answer;

    // Answered reads of reg_cmd that found the device busy since it last read back idle: the device answers
    // but does not finish its command. command is the code last written to reg_cmd.
    struct Busy {
        std::uint64_t polls = 0;
        Clock::time_point since{}, last{};
        std::uint16_t command = 0;
        Clock::duration lasting() const { return polls ? last - since : Clock::duration{}; }
    } busy;
    std::uint16_t last_command = 0;

    std::uint64_t exception_count() const;
    // Requests that got no whole, timely, good answer and no refusal either.
    std::uint64_t lost() const { return timed_out + bad_crc + bad_answer + out_of_step + late; }
    // The exception code of the protocol seen most often; 0 when none was.
    int commonest_exception() const;
};

// "0,3 / 0,4 / 0,6 мс": the fastest, the median and the slowest; "—" when there were none.
std::string round_trip_text(const RoundTrips &round_trips);
// "4: 3, 6: 1": the exception answers by code; empty when there were none.
std::string exceptions_by_code_text(const AddressStatistics &statistics);

class LineStatistics {
public:
    // wall_ended is the wall-clock time the exchange ended; without it, now less the steady time since.
    void record(const Exchange &exchange, std::chrono::system_clock::time_point wall_ended);
    void record(const Exchange &exchange);
    // Oldest address first.
    const std::vector<AddressStatistics> &addresses() const { return addresses_; }
    // Null when nothing was sent to this address.
    const AddressStatistics *find(int address) const;
    void clear() { addresses_.clear(); }

private:
    std::vector<AddressStatistics> addresses_;
};

} // namespace tonalit
