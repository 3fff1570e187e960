#pragma once
// The time the panel's requests and answers take on an RS-485 line: the lower bound that an upload or a
// refresh can reach at a given speed, whatever the panel and the device do between the frames.
//
// Per request/answer pair: request bytes x C, a silence t3.5, answer bytes x C, a silence t3.5 before the
// next request; C = 10 bit / speed (8N1), t3.5 = 3.5 C up to 19200 bit/s and 1.75 ms above.

#include <cstdint>
#include <vector>

namespace tonalit::bench {

// One request and its answer, in bytes on the line (address and CRC included).
struct Exchange {
    int request;
    int answer;
};

// Function 0x06: address, function, register, value, CRC; the answer echoes it.
constexpr Exchange write_single{8, 8};
// Function 0x10 of `registers` registers: address, function, start, quantity, byte count, data, CRC;
// the answer carries address, function, start, quantity, CRC.
constexpr Exchange write_multiple(int registers) { return {9 + 2 * registers, 8}; }
// Function 0x03 of `registers` registers: the request is 8 bytes; the answer is address, function,
// byte count, data, CRC.
constexpr Exchange read_registers(int registers) { return {8, 5 + 2 * registers}; }

// The requests of one operation, summed.
struct Traffic {
    std::int64_t pairs = 0; // request/answer pairs
    std::int64_t bytes = 0; // request and answer bytes together

    void add(Exchange exchange, std::int64_t times = 1);
    void add(const Traffic &other);
};

// `busy_polls` is the number of reads of reg_cmd that find the device still busy, as the simulated
// device's option of that name: each wait makes busy_polls + 1 reads, the last one finding it idle.
Traffic wait_traffic(int busy_polls);
// One chunk of n bytes: the data write, reg_arg, reg_cmd, and its acknowledgement wait.
Traffic chunk_traffic(int n, int busy_polls);
// One upload of a file of `size` bytes: the erase set-up and wait, the chunks, the commit and its wait.
// The refresh that ends the upload is refresh_traffic.
Traffic upload_traffic(std::uint32_t size, int busy_polls);
// One refresh of the eight slots: per slot reg_data, reg_cmd, the wait and the four-register report.
Traffic refresh_traffic(int busy_polls);

// The time of one character (10 bits) and of the inter-frame silence, in seconds.
double char_time(int speed);
double silence_time(int speed);
// The line time of the traffic at a speed in bit/s (> 0).
double wire_seconds(const Traffic &traffic, int speed);
// The highest rate in bytes per second at which `size` bytes can be uploaded at a speed.
double upload_limit(std::uint32_t size, int speed, int busy_polls);

// The exchanges of one upload in the order they go out; they add up to upload_traffic.
std::vector<Exchange> upload_exchanges(std::uint32_t size, int busy_polls);
// The time of exchanges sent one after another through a USB adapter whose latency timer expires every
// `latency` seconds (0: never holds), the first request going out at an expiry: each answer reaches the
// master at the first expiry at or after its last byte, and the next request goes out then, but not before
// the line's silence after the answer has passed. With no latency this is wire_seconds.
double adapter_seconds(const std::vector<Exchange> &exchanges, int speed, double latency);

} // namespace tonalit::bench
