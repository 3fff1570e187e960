#pragma once
// One request on the line and how it ended: the one classification of an exchange's bytes that the
// statistics, the verdict, the log and the search read. Plain values, whatever carries the line.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace tonalit {

// How one request sent on the line ended.
enum class ExchangeOutcome {
    answered,
    silent,      // no byte came for it within the time-out
    garbled,     // bytes came but no frame could be made of them (length, address, function)
    bad_crc,     // a whole frame came whose CRC is wrong
    exception,   // the device refused the request; Exchange::exception_code says why
    out_of_step, // a good answer refused: it belonged to an earlier request
    collision,   // the adapter's echo of the request differed from it: another sender was on the line
    late,        // a whole good answer came, but after the time-out; Exchange::late_by says how late
    echo_only,   // only the adapter's echo of the request came back
    port_gone,   // the port vanished under the link (the adapter pulled, the terminal closed)
};

// Bytes came for the request, but no good frame could be made of them.
constexpr bool garbled_outcome(ExchangeOutcome outcome) {
    return outcome == ExchangeOutcome::garbled || outcome == ExchangeOutcome::bad_crc ||
           outcome == ExchangeOutcome::collision;
}

// What a byte that came back was.
enum class ByteRole : std::uint8_t {
    answer,  // the answer's frame (garbled or not)
    echo,    // the adapter's copy of the request
    noise,   // turnaround or bias noise, dropped
    dropped, // bytes that answer nothing the link waits for (a late or extra frame), drained
};

// One request and how it was answered, as the link's observer sees it.
struct Exchange {
    using Clock = std::chrono::steady_clock;
    int address = 0;
    int function = 0; // 0x03 read, 0x06 write one, 0x10 write several
    int repeat = 0;   // 0 for the first sending; n for the n-th repeat of a write whose answer did not come
    int first_register = 0;
    std::vector<std::uint16_t> values; // read: {count}; writes: the values written
    std::vector<std::uint16_t> answer; // a good read's values
    ExchangeOutcome outcome = ExchangeOutcome::answered;
    int exception_code = 0;
    Clock::time_point sent{}, ended{};
    // The bytes as they crossed a serial line (through a Modbus TCP gateway both stay empty: the library
    // frames them itself).
    std::vector<std::uint8_t> sent_bytes;     // the request frame, CRC included
    std::vector<std::uint8_t> received_bytes; // everything that came back for it, in order
    std::vector<ByteRole> received_roles;     // what each received byte was
    std::vector<std::uint8_t> noise_before;   // turnaround noise dropped in the silence before the request
    int noise_bytes = 0;                      // noise bytes dropped around this exchange
    int echo_bytes = 0;                       // echo bytes stripped for it
    bool echo_found = false;                  // the adapter's echo appeared with this exchange
    // A 0x06 write confirmed by one copy of itself on a line where the adapter has echoed: were the echo back
    // and the device deaf, that copy would be the echo (see the README on what RTU cannot tell apart).
    bool echo_doubt = false;
    // A 0x06 write's one copy, too soon for any answer, was awaited as an echo that had just appeared.
    bool copy_suspected = false;
    // From the request's end on the line to the answer's last byte; set for answers only (answered,
    // exception, bad CRC), never for a failure's wait.
    std::optional<std::chrono::microseconds> answer_time;
    std::chrono::milliseconds late_by{0}; // a late answer: how long after the time-out its last byte came
};

} // namespace tonalit
