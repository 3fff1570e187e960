#pragma once
// What the line did, per bus address: the outcomes of the exchanges, the repeats and dropped bytes, the
// round trips. Fed by the link's observer on the requesting thread, so it is cheap: no allocation except
// for the first exchange with an address, the round-trip median from a fixed histogram.

#include "link.h"

#include <array>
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
    int address = 0;
    std::uint64_t requests = 0; // every sending, repeats included
    std::uint64_t answered = 0; // good answers
    std::uint64_t timed_out = 0, bad_crc = 0, bad_answer = 0, out_of_step = 0;
    std::array<std::uint64_t, exception_code_slots> exceptions{};
    std::uint64_t repeats = 0;            // repeats of a write whose answer did not come
    std::uint64_t answered_on_repeat = 0; // of them, answered
    std::uint64_t noise_bytes = 0, echo_bytes = 0;
    RoundTrips round_trips; // of good answers and exception answers

    // The requests since the last good answer, by how they failed.
    struct Run {
        std::uint64_t timed_out = 0, garbled = 0, exceptions = 0, noise_bytes = 0;
        std::uint64_t failed() const { return timed_out + garbled + exceptions; }
    } since_answer;

    std::uint64_t exception_count() const;
    // Time-outs and answers that were not good and were no refusal either.
    std::uint64_t lost() const { return timed_out + bad_crc + bad_answer + out_of_step; }
    // The exception code of the protocol seen most often; 0 when none was.
    int commonest_exception() const;
};

// "0,3 / 0,4 / 0,6 мс": the fastest, the median and the slowest; "—" when there were none.
std::string round_trip_text(const RoundTrips &round_trips);
// "4: 3, 6: 1": the exception answers by code; empty when there were none.
std::string exceptions_by_code_text(const AddressStatistics &statistics);

class LineStatistics {
public:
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
