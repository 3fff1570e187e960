#pragma once
// The faults of an imperfect line between the panel and the simulated device: frames lost or garbled at
// seeded rates, turnaround noise, a trickled answer and a duplicated one.

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

namespace tonalit::sim {

struct Request;

// What the line does to one request and its answer.
enum class FrameFault {
    none,
    lose_request,  // the request never reaches the device
    lose_answer,   // the device carries the request out; its answer never reaches the master
    garble_answer, // one byte of the answer is changed on the way, so its CRC fails
    garble_count,  // the byte that gives the answer's length is changed (a read's byte count, a write's function)
};

struct LineFaults {
    std::uint32_t seed = 1;  // the same seed loses the same frames
    double lose_request = 0; // rates per frame, 0 to 1
    double lose_answer = 0;
    double garble_answer = 0;
    bool stray_byte = false; // a byte of turnaround noise after each answer
    bool trickle = false;    // each answer announces 251 data bytes and sends a byte every trickle_ms
    int trickle_ms = 450;
    bool duplicate = false; // each answer is sent twice, back to back
    // As a converter whose receiver stays on: every byte the master sends comes back to it at once.
    bool echo = false;
    // The echo comes and goes with the converter: from the echo_from-th request on (1: from the first), for
    // echo_for requests (0: for ever); the first echo comes with a byte changed when echo_damaged_first.
    int echo_from = 1;
    int echo_for = 0;
    bool echo_damaged_first = false;
    // Every answer comes with the byte that gives its length changed (a read's byte count, a write answer's
    // function code): its bytes come, and no frame can be made of them.
    bool garble_count = false;
    // As a repeater that sends the answer before again: each answer is preceded by the previous one.
    bool repeat_previous = false;
    // Bytes of noise_value next to each answer: just before its first byte (an unbiased line, a transceiver
    // turning on), and noise_after_us after its last (turning off), when the master may already be sending.
    int noise_before = 0;
    int noise_after = 0;
    int noise_after_us = 500;
    std::uint8_t noise_value = 0x00;
    // Units whose answers collide put random bytes on the line, none of which frames (bits of two senders
    // that never keep in step), instead of the OR of their answers.
    bool junk_collisions = false;
    // Decides each request's fault instead of the rates (a test that loses one chosen request).
    std::function<FrameFault(const Request &)> pick;

    bool any() const {
        return lose_request > 0 || lose_answer > 0 || garble_answer > 0 || stray_byte || trickle || duplicate || pick ||
               echo || noise_before > 0 || noise_after > 0 || junk_collisions || repeat_previous || garble_count;
    }
};

// The line's state on the device's serving thread.
class Line {
public:
    explicit Line(LineFaults faults) : faults_(std::move(faults)), random_(faults_.seed) {}

    FrameFault fault_for(const Request &request);
    // The bytes that reach the master for an answer, all at once (trickle aside).
    std::vector<std::uint8_t> shaped(std::vector<std::uint8_t> answer, FrameFault fault);
    bool trickles() const { return faults_.trickle; }
    // What the adapter gives back of bytes the master sent while the request-th request (from 1) comes in.
    std::vector<std::uint8_t> echo_of(const std::uint8_t *bytes, std::size_t size, int request);
    // The noise that follows an answer, and how long after its last byte.
    std::vector<std::uint8_t> noise_after() const;
    int noise_after_us() const { return faults_.noise_after_us; }
    int trickle_ms() const { return faults_.trickle_ms; }
    // A trickled answer: the header announcing 251 data bytes, then the answer's own bytes and filler.
    static std::vector<std::uint8_t> trickled(const std::vector<std::uint8_t> &answer);
    bool junk_collisions() const { return faults_.junk_collisions; }
    // Random bytes from the line's seed: size of them, or 4 to 12 when size is 0 (a device heard at a
    // speed it is not set to).
    std::vector<std::uint8_t> junk(std::size_t size = 0);

private:
    bool happens(double rate);

    LineFaults faults_;
    std::mt19937 random_;
    std::vector<std::uint8_t> previous_answer_;
    bool echoed_ = false;
};

} // namespace tonalit::sim
