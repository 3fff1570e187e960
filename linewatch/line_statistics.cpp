#include "line_statistics.h"

#include "control_texts.h"
#include "registers.h"

#include <algorithm>
#include <optional>

namespace tonalit {

int RoundTrips::bucket(std::int64_t us) {
    if (us < 10'000)
        return static_cast<int>(std::max<std::int64_t>(us, 0) / 100);
    if (us < 100'000)
        return fine_steps + static_cast<int>((us - 10'000) / 1000);
    if (us < 2'000'000)
        return fine_steps + medium_steps + static_cast<int>((us - 100'000) / 10'000);
    return buckets - 1;
}

std::int64_t RoundTrips::bucket_middle_us(int b) {
    if (b < fine_steps)
        return b * 100 + 50;
    if (b < fine_steps + medium_steps)
        return 10'000 + (b - fine_steps) * 1000 + 500;
    if (b < buckets - 1)
        return 100'000 + (b - fine_steps - medium_steps) * 10'000 + 5000;
    return 2'000'000;
}

void RoundTrips::add(std::chrono::microseconds round_trip) {
    const std::int64_t us = round_trip.count();
    min_us_ = count_ ? std::min(min_us_, us) : us;
    max_us_ = count_ ? std::max(max_us_, us) : us;
    ++count_;
    ++histogram_[static_cast<std::size_t>(bucket(us))];
}

std::int64_t RoundTrips::median_us() const {
    if (count_ == 0)
        return 0;
    const std::uint64_t middle = (count_ + 1) / 2;
    std::uint64_t seen = 0;
    for (int b = 0; b < buckets; ++b) {
        seen += histogram_[static_cast<std::size_t>(b)];
        if (seen >= middle)
            return std::clamp(bucket_middle_us(b), min_us_, max_us_);
    }
    return max_us_;
}

std::uint64_t AddressStatistics::exception_count() const {
    std::uint64_t total = 0;
    for (const std::uint64_t n : exceptions)
        total += n;
    return total;
}

int AddressStatistics::commonest_exception() const {
    int code = 0;
    std::uint64_t most = 0;
    for (int c = 1; c < exception_code_slots; ++c)
        if (exceptions[static_cast<std::size_t>(c)] > most) {
            most = exceptions[static_cast<std::size_t>(c)];
            code = c;
        }
    return code;
}

namespace {

// Tenths of a millisecond, with the decimal comma.
std::string milliseconds_text(std::int64_t us) {
    const std::int64_t tenths = (us + 50) / 100;
    return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10);
}

} // namespace

std::string round_trip_text(const RoundTrips &r) {
    if (r.count() == 0)
        return control_texts::no_round_trips;
    return milliseconds_text(r.min_us()) + " / " + milliseconds_text(r.median_us()) + " / " +
           milliseconds_text(r.max_us()) + control_texts::milliseconds_unit;
}

std::string exceptions_by_code_text(const AddressStatistics &s) {
    std::string text;
    for (int c = 1; c <= exception_code_slots; ++c) {
        const std::size_t slot = c == exception_code_slots ? 0 : static_cast<std::size_t>(c);
        if (s.exceptions[slot] == 0)
            continue;
        text += (text.empty() ? "" : ", ") + (slot == 0 ? std::string(control_texts::other_exceptions) : std::to_string(c)) + ": " +
                std::to_string(s.exceptions[slot]);
    }
    return text;
}

const AddressStatistics *LineStatistics::find(int address) const {
    const auto found = std::find_if(addresses_.begin(), addresses_.end(),
                                    [address](const AddressStatistics &s) { return s.address == address; });
    return found == addresses_.end() ? nullptr : &*found;
}

namespace {

constexpr int function_read = 0x03, function_write_one = 0x06;

// The command handshake as the line shows it: a code written into reg_cmd, then reads of reg_cmd that give
// the code back while the device works and 0 when it is done.
void follow_command(AddressStatistics &s, const Exchange &e) {
    if (e.first_register != reg_cmd)
        return;
    if (e.function == function_write_one && !e.values.empty()) {
        if (e.outcome == ExchangeOutcome::answered)
            s.last_command = e.values.front();
        return;
    }
    if (e.function != function_read || e.outcome != ExchangeOutcome::answered || e.answer.empty())
        return;
    if (e.answer.front() == cmd_idle) {
        s.busy = {};
        return;
    }
    if (s.busy.polls == 0) {
        s.busy.since = e.ended;
        s.busy.command = s.last_command;
    }
    ++s.busy.polls;
    s.busy.last = e.ended;
}

// The answer time the link measured on the line; over a gateway, where the library does the I/O, the
// exchange's whole time. Only answers have one: a failure's time is the panel's own wait.
std::optional<std::chrono::microseconds> answer_time(const Exchange &e) {
    if (e.outcome != ExchangeOutcome::answered && e.outcome != ExchangeOutcome::exception)
        return std::nullopt;
    if (e.answer_time)
        return e.answer_time;
    return std::chrono::duration_cast<std::chrono::microseconds>(e.ended - e.sent);
}

} // namespace

void LineStatistics::record(const Exchange &e) {
    const auto since_end = Exchange::Clock::now() - e.ended;
    record(e, std::chrono::system_clock::now() -
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(
                      std::max(since_end, Exchange::Clock::duration::zero())));
}

void LineStatistics::record(const Exchange &e, std::chrono::system_clock::time_point wall_ended) {
    auto found = std::find_if(addresses_.begin(), addresses_.end(),
                              [&e](const AddressStatistics &s) { return s.address == e.address; });
    if (found == addresses_.end()) {
        addresses_.emplace_back();
        addresses_.back().address = e.address;
        found = addresses_.end() - 1;
    }
    AddressStatistics &s = *found;
    ++s.requests;
    if (e.repeat > 0)
        ++s.repeats;
    if (e.echo_doubt)
        ++s.echo_doubts;
    s.noise_bytes += static_cast<std::uint64_t>(std::max(e.noise_bytes, 0));
    s.echo_bytes += static_cast<std::uint64_t>(std::max(e.echo_bytes, 0));
    s.since_answer.noise_bytes += static_cast<std::uint64_t>(std::max(e.noise_bytes, 0));
    if (const auto time = answer_time(e))
        s.round_trips.add(*time);
    AddressStatistics::Run &run = s.since_answer;
    switch (e.outcome) {
    case ExchangeOutcome::answered:
        ++s.answered;
        if (e.repeat > 0)
            ++s.answered_on_repeat;
        s.last_answer = e.ended;
        s.last_answer_wall = wall_ended;
        if (s.answered == 1) {
            s.requests_to_first_answer = s.requests;
            s.lost_to_first_answer = s.lost();
        }
        s.requests_while_answering = s.requests - s.requests_to_first_answer;
        s.lost_while_answering = s.lost() - s.lost_to_first_answer;
        run = {};
        break;
    case ExchangeOutcome::exception: {
        const bool known = e.exception_code > 0 && e.exception_code < exception_code_slots;
        ++s.exceptions[known ? static_cast<std::size_t>(e.exception_code) : 0];
        ++run.exceptions;
        break;
    }
    case ExchangeOutcome::silent:
        ++s.timed_out;
        ++s.silent;
        ++run.timed_out;
        break;
    case ExchangeOutcome::echo_only:
        ++s.timed_out;
        ++s.echo_only;
        ++run.timed_out;
        ++run.echo_only;
        break;
    case ExchangeOutcome::port_gone:
        ++s.timed_out;
        ++s.port_gone;
        ++run.timed_out;
        ++run.port_gone;
        break;
    case ExchangeOutcome::late:
        ++s.late;
        ++run.late;
        s.late_by_last = e.late_by;
        s.late_by_max = std::max(s.late_by_max, e.late_by);
        break;
    case ExchangeOutcome::bad_crc:
        ++s.bad_crc;
        ++run.garbled;
        break;
    case ExchangeOutcome::garbled:
    case ExchangeOutcome::collision: // another sender on the line: the exchange was garbled
        ++s.bad_answer;
        ++run.garbled;
        break;
    case ExchangeOutcome::out_of_step:
        ++s.out_of_step;
        ++run.garbled;
        ++run.out_of_step;
        break;
    }
    follow_command(s, e);
}

} // namespace tonalit
