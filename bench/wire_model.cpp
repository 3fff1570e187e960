#include "wire_model.h"

#include "registers.h"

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

} // namespace tonalit::bench
