#pragma once
// The line's one reader: every byte the panel takes from an open RTU line comes in here, through the line's
// Transport. It tells which of the bytes that come back for a request are its answer, and which are an
// adapter's echo of the request, turnaround noise, or the answer of a request the panel no longer waits for;
// the answer's checks against its request are the frame table's (frame_table.h), made by the link. For the
// device search it sends a request and collects the whole frames that come until a deadline.
//
//   where                 what comes                                    what is done
//   --------------------  --------------------------------------------  -------------------------------------
//   silence before a      1 or 2 bytes in t3.5 after the last byte      noise: dropped, counted; the request
//   request                                                             goes out when the t3.5 has passed
//                         3 or more (a frame nobody waits for)          drained; the next answers are held
//   first bytes back      0x00/0xFF (not the address), at most 2         noise: skipped, counted
//   (every exchange)      exactly the request (a read, a 0x10 write,    echo: stripped, counted, the echo is
//                         whose answers never equal their request)      present from now on
//                         a byte that differs from the request, the     collision: the request failed
//                         echo present, and no good frame made of them
//                         otherwise                                     these bytes begin the answer; a good
//                                                                       answer with no echo: echo absent
//   a 0x06 write          two copies of the request                     the first is the echo, the second
//                                                                       the answer: echo present
//                         one copy, echo present, none after it by      echo only: the device got nothing
//                         the deadline
//                         one copy, echo not present, far sooner than   the echo, which has just appeared:
//                         the device's fastest answer on this line      the second copy is awaited until the
//                                                                       deadline, else echo only
//                         one copy otherwise                            the answer, unless a second follows
//                                                                       within t3.5
//   the answer            0x00/0xFF (not the address), at most 2 first   noise: skipped, counted
//                         address, function, then the length the        the answer (exception 5 bytes, 0x03
//                         function gives                                5 + byte count, writes 8)
//                         a length past the longest RTU frame           garbled: failed at once
//                         a second whole frame before t3.5 of silence   two answers for one request: refused
//                         other bytes after the answer                  left to the next silence
//   no whole answer by    no byte but at most 2 of noise                silent
//   the deadline          only the echo                                 echo only
//                         any other byte                                garbled
//   hold (after a         1 or 2 bytes                                  noise: dropped
//   failure)              3 or more within the hold                     the answer was a late one: refused
//                         this request's whole answer                   late, and by how much
//
// t3.5 is 3.5 characters up to 19200 bit/s and 1.75 ms above; a line that keeps no time of its own (RTU
// frames over TCP) has no silences, and its frames are told apart by their content alone. The rules come from what
// adapters and lines do: a transceiver turning round puts one or two bytes on the line next to a frame, an unbiased
// line floats to 0x00 or 0xFF, a converter whose receiver stays on gives back every byte it sends.

#include "exchange.h"
#include "transport.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace tonalit {

enum class EchoState { unknown, absent, present };

// Bytes of noise next to a frame: more than this may be a frame (the shortest, an exception, has 5).
constexpr int noise_max_bytes = 2;

// What the bytes received so far for a request hold.
struct AnswerScan {
    enum class Result {
        incomplete, // more bytes are needed
        answer,     // the answer is whole (its CRC is not checked here)
        collision,  // the echo differs from the request
        garbled,    // a header that cannot begin a frame this link takes
        lone_copy,  // a 0x06 write: one copy of the request and nothing after it yet (its echo or its answer)
    };
    Result result = Result::incomplete;
    std::size_t answer_begin = 0, answer_end = 0; // the answer within the bytes
    int noise_bytes = 0, echo_bytes = 0;
    bool echo_found = false;     // a whole copy of the request was stripped as the echo
    bool echo_diverged = false;  // the echo present, the first bytes differed from the request
    std::vector<ByteRole> roles; // one per byte scanned, up to the answer's end
};

// Scans the bytes received after the request frame was sent. Pure: the table tests feed it byte sequences.
AnswerScan scan_answer(const LineBytes &request, EchoState echo, const LineBytes &received);
// The bytes from begin start with a whole frame whose CRC is right.
bool good_frame_at(const LineBytes &bytes, std::size_t begin);
// 0x00 and 0xFF are what noise and a floating line give; a frame's first byte, its address, is neither.
inline bool noise_byte(std::uint8_t byte, std::uint8_t address) {
    return (byte == 0x00 || byte == 0xFF) && byte != address;
}
// The inter-frame silence at a speed in bit/s.
std::chrono::microseconds frame_silence(int speed);

// A whole frame that came from the line while the search waited for another address, or after it.
struct HeardFrame {
    using Clock = std::chrono::steady_clock;
    int address = 0;
    bool crc_ok = false;
    LineBytes bytes; // the frame, CRC included
    Clock::time_point at{};
    // A good answer to a read of one register: its value.
    bool single_value(std::uint16_t &value) const;
    // Shaped as an answer to a read of one register, whatever its CRC.
    bool answers_single_read() const;
};

// The bytes that came for one request, and what each was.
struct LineReceived {
    using Clock = std::chrono::steady_clock;
    LineBytes bytes;             // every byte that came for the request, in order
    std::vector<ByteRole> roles; // one per byte
    AnswerScan scan;             // what they held when the reading ended
    bool timed_out = false;      // the answer was not whole by the deadline
    // When the bytes came: after each read, how many there were and the time.
    std::vector<std::pair<std::size_t, Clock::time_point>> arrivals;
    bool echo_doubt = false; // a 0x06 write taken on one copy on a line where the echo has been seen
    // A 0x06 write's one copy came too soon to be an answer of a line that keeps time, and was awaited as the
    // echo of an adapter that had just begun to echo.
    bool copy_suspected = false;
    bool two_frames = false; // a second whole frame followed the answer before the line went quiet
    void add(const LineBytes &more, ByteRole role);
    int count(ByteRole role) const;
    // When the first `size` bytes were all in; the epoch when they never were.
    Clock::time_point time_of(std::size_t size) const;
};

// What carries the line the reader reads.
enum class LineKind {
    serial,  // a serial port: frames end with a silence, bytes take their wire time
    stream,  // RTU frames through a network stream: no silences, frames told apart by their content
    gateway, // a Modbus TCP gateway's socket: the gateway frames the answers; only draining applies
};

// The reader of one open line: reads and writes through the line's transport, keeps whether the adapter
// echoes, the device's fastest answer, and whether the device may be a step behind.
class LineReader {
public:
    using Clock = std::chrono::steady_clock;
    // Asked while waiting: false ends a wait at once (the operator closed the connection).
    using Gate = std::function<bool()>;

    // A new line: no echo known, in step. The transport, which the caller owns, is read until stop(); speed
    // is the line's in bit/s (0 where it keeps no time of its own).
    void start(Transport &transport, int speed, LineKind kind);
    void stop() { transport_ = nullptr; }
    // The port went away under the link: a read or write error, a hang-up, the end of the file.
    bool gone() const { return gone_; }
    void set_gate(Gate gate) { gate_ = std::move(gate); }
    EchoState echo() const { return echo_; }

    // Sends a whole frame; false when it did not go out (gone() tells whether the port went away with it).
    bool send(const LineBytes &frame);

    using Received = LineReceived;

    // Waits until the line has been quiet for t3.5 since the last byte; bytes that come meanwhile are
    // noise when at most noise_max_bytes (returned), otherwise an answer nobody waits for: drained, and the
    // next answers held. Through a gateway only bytes already waiting are drained.
    Received quiet_before_request();

    // Reads what comes for the request frame just sent (whose end on the line was request_end) until its
    // answer is whole and t3.5 of silence has followed it, the echo collides, or the deadline passes. Bytes
    // after the answer are kept for the next silence, unless they make a second frame (two_frames).
    Received receive(const LineBytes &request, Clock::time_point request_end, Clock::time_point deadline);
    // A good answer, surely the device's (not a 0x06 write's lone copy, which may be the echo), came this long
    // after its request's end: the fastest so far tells an echo that has just appeared from a write's answer.
    void note_answer_time(Clock::duration time);
    // An adapter's echo was seen on this line: the state is present from now on.
    void note_echo() { echo_ = EchoState::present; }
    // A copy too soon for any answer proved to be the device's answer: the line's times tell nothing, and no
    // copy is suspect from now on.
    void note_untimed() { timed_ = false; }

    // After a request that got no good answer: an answer may still come, so the line is drained (the bytes
    // are added to `into`), and unless the failure shows the device in step, the next answers are held.
    void after_failure(bool device_in_step, Clock::time_point sent, Received &into);
    // After a good answer: true when it can be taken. While answers are held it is taken only when no
    // further answer follows within the hold (a device a step behind would send it); noise is dropped.
    bool answer_in_step(Received &into);
    // Bounds the drain's quiet time and the hold (a search's short time-out); zero keeps the defaults.
    void set_late_bound(std::chrono::milliseconds bound) { late_bound_ = bound; }

    // The device search's exchanges go around the drain and the hold, so that an absent address costs its
    // time-out and no more and a late answer is handed back. send_search_request sends the request and
    // expects its echo; collect_frames reads until the deadline or a whole frame of the address (-1: none),
    // which goes into own, the frames of other addresses into others. A frame still arriving at the deadline
    // is awaited until it is whole or has stopped; a cancel ends the wait within a few milliseconds.
    bool send_search_request(const LineBytes &frame);
    bool collect_frames(int address, Clock::time_point deadline, const Gate &cancelled, HeardFrame &own,
                        std::vector<HeardFrame> &others);
    // Bytes that made no frame, counted into the burst they came in.
    void count_junk(std::size_t bytes);
    // The most bytes that made no frame in one burst, since the last search request.
    int junk_since_request() const { return search_.junk_max; }
    // Forgets the search's bytes of a frame not yet whole.
    void forget_partial_frame() { search_.rx.clear(); }

private:
    // Reads what is waiting into bytes; false when nothing was there or the line is gone.
    bool read_waiting(LineBytes &bytes);
    bool read_waiting(Received &into);
    // Reads the bytes that come by the deadline (kept to a few microseconds); false when none came or the
    // line is gone.
    bool read_by(LineBytes &bytes, Clock::time_point deadline);
    bool read_by(Received &into, Clock::time_point deadline);
    // Reads into `into` until the line has been quiet for t3.5 since its last byte.
    void until_quiet(Received &into);
    // Reads the bytes that come within `wait`, in short steps so that a closed gate ends the wait at once.
    bool bytes_within(Clock::duration wait, LineBytes &bytes);
    bool bytes_within(Clock::duration wait, Received &into);
    // Reads until the line has been quiet for the drain's quiet time, for a bounded time at most; the bytes
    // are added to `into` as dropped.
    void drain(Received &into);
    void hold_answers(Clock::time_point first_unanswered);
    bool gate_open() const { return !gate_ || gate_(); }
    // The search's framing of the bytes it has collected.
    bool search_echo_settled();
    bool take_frames(int address, HeardFrame &own, std::vector<HeardFrame> &others);

    Transport *transport_ = nullptr;
    Gate gate_;
    LineKind kind_ = LineKind::serial;
    std::chrono::microseconds silence_{0};
    EchoState echo_ = EchoState::unknown;
    Clock::time_point last_byte_{};
    LineBytes pending_; // bytes read after an answer, before the next silence
    // A request went unanswered and no answer since has been shown to be the last the device sends: an
    // answer for an earlier request may still be on its way.
    bool out_of_step_risk_ = false;
    Clock::time_point first_unanswered_sent_{};
    std::chrono::milliseconds late_bound_{0};
    bool gone_ = false;
    std::optional<Clock::duration> fastest_answer_;
    bool echo_seen_ = false; // an echo came on this line since it was opened
    bool timed_ = true;      // no byte has come sooner than the line could carry it
    Clock::duration byte_time_{};
    struct Search {
        LineBytes rx; // bytes received that do not make a whole frame yet
        // The request just sent, as an adapter that gives back what it sends would return it first: dropped
        // when it comes, forgotten at the first byte that differs.
        LineBytes echo;
        Clock::time_point last_byte{};
        int burst_junk = 0; // in the burst being taken in; a good frame or a quiet line starts a new one
        int junk_max = 0;
    } search_;
};

} // namespace tonalit
