#include "wire_model.h"

#include "registers.h"

#include <algorithm>
#include <cmath>

namespace tonalit::bench {

namespace {

constexpr int bits_per_char = 10;          // start, 8 data, stop
constexpr int fixed_silence_above = 19200; // above this speed t3.5 no longer scales with C
constexpr double fixed_silence_seconds = 1.75e-3;

constexpr int erase_setup_writes = 5;  // reg_data..reg_data+3, reg_cmd
constexpr int commit_setup_writes = 4; // size high, size low, reg_arg, reg_cmd
constexpr int chunk_setup_writes = 2;  // reg_arg, reg_cmd after the data write
constexpr int slot_setup_writes = 2;   // reg_data, reg_cmd

} // namespace

void Traffic::add(Exchange exchange, std::int64_t times) {
    pairs += times;
    bytes += times * (exchange.request + exchange.answer);
}

void Traffic::add(const Traffic &other) {
    pairs += other.pairs;
    bytes += other.bytes;
}

Traffic wait_traffic(int busy_polls) {
    Traffic t;
    t.add(read_registers(1), busy_polls + 1);
    return t;
}

Traffic chunk_traffic(int n, int busy_polls) {
    Traffic t;
    t.add(write_multiple((n + 1) / 2));
    t.add(write_single, chunk_setup_writes);
    t.add(wait_traffic(busy_polls));
    return t;
}

Traffic upload_traffic(std::uint32_t size, int busy_polls) {
    Traffic t;
    t.add(write_single, erase_setup_writes);
    t.add(wait_traffic(busy_polls));
    const std::uint32_t full = size / chunk_max_bytes;
    const Traffic chunk = chunk_traffic(chunk_max_bytes, busy_polls);
    t.pairs += full * chunk.pairs;
    t.bytes += full * chunk.bytes;
    if (const int rest = static_cast<int>(size % chunk_max_bytes); rest > 0)
        t.add(chunk_traffic(rest, busy_polls));
    t.add(write_single, commit_setup_writes);
    t.add(wait_traffic(busy_polls));
    return t;
}

Traffic refresh_traffic(int busy_polls) {
    Traffic slot;
    slot.add(write_single, slot_setup_writes);
    slot.add(wait_traffic(busy_polls));
    slot.add(read_registers(slot_report_registers));
    return {slot.pairs * slot_count, slot.bytes * slot_count};
}

double char_time(int speed) { return static_cast<double>(bits_per_char) / speed; }

double silence_time(int speed) { return speed > fixed_silence_above ? fixed_silence_seconds : 3.5 * char_time(speed); }

double wire_seconds(const Traffic &traffic, int speed) {
    return static_cast<double>(traffic.bytes) * char_time(speed) +
           static_cast<double>(traffic.pairs) * 2.0 * silence_time(speed);
}

double upload_limit(std::uint32_t size, int speed, int busy_polls) {
    return size / wire_seconds(upload_traffic(size, busy_polls), speed);
}

std::vector<Exchange> upload_exchanges(std::uint32_t size, int busy_polls) {
    std::vector<Exchange> out;
    const auto add = [&out](Exchange e, std::int64_t times = 1) { out.insert(out.end(), times, e); };
    add(write_single, erase_setup_writes);
    add(read_registers(1), busy_polls + 1);
    for (std::uint32_t sent = 0; sent < size; sent += chunk_max_bytes) {
        const int n = static_cast<int>(std::min<std::uint32_t>(chunk_max_bytes, size - sent));
        add(write_multiple((n + 1) / 2));
        add(write_single, chunk_setup_writes);
        add(read_registers(1), busy_polls + 1);
    }
    add(write_single, commit_setup_writes);
    add(read_registers(1), busy_polls + 1);
    return out;
}

double adapter_seconds(const std::vector<Exchange> &exchanges, int speed, double latency) {
    const double c = char_time(speed);
    const double t35 = silence_time(speed);
    // Expiries are whole multiples of the latency; the relative margin keeps an answer that ends exactly on
    // one from being counted into the next.
    constexpr double margin = 1e-9;
    double t = 0;
    for (const Exchange &e : exchanges) {
        const double answer_end = t + (e.request + e.answer) * c + t35;
        const double delivered = latency > 0 ? std::ceil(answer_end / latency - margin) * latency : answer_end;
        t = std::max(delivered, answer_end + t35);
    }
    return t;
}

} // namespace tonalit::bench
