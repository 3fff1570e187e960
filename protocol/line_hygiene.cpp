#include "line_hygiene.h"

#include "rtu_crc.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace tonalit {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t fn_write_single = 0x06;

// A late answer that starts within this quiet time after a failed request is drained with it.
constexpr auto drain_quiet = std::chrono::milliseconds(200);
// Draining never takes longer than this, even on a line that keeps sending.
constexpr auto drain_max = std::chrono::milliseconds(1000);
// An answer later still arrives while a later request waits, and would be taken for its answer. So after a
// failure each good answer is held against the line for as long as it came after the first request that went
// unanswered (plus a margin, at most linger_max): were it that request's late answer, the device, one step
// behind, would send the next answer within that time, and both are then refused. The first good answer with
// a quiet line after it puts the link back in step. A device later than linger_max cannot be told from one
// that answers in time.
constexpr auto linger_margin = std::chrono::milliseconds(100);
constexpr auto linger_max = std::chrono::milliseconds(1500);
// Long waits look at the gate this often.
constexpr auto gate_step = std::chrono::milliseconds(20);

constexpr int bits_per_char = 10;
constexpr int fixed_silence_above = 19200;
constexpr auto fixed_silence = std::chrono::microseconds(1750);

// A sleep ends tens of microseconds late (more on a virtual machine), and at 115200 bit/s a request takes
// about 2 ms with its silence: the wait for the end of a silence sleeps to this much before it and looks at
// the line without sleeping for the rest.
constexpr auto precise_end = std::chrono::microseconds(100);

} // namespace

std::chrono::microseconds frame_silence(int speed) {
    if (speed <= 0)
        return std::chrono::microseconds(0);
    if (speed > fixed_silence_above)
        return fixed_silence;
    // 3.5 characters of bits_per_char bits each.
    return std::chrono::microseconds(35LL * bits_per_char * 100000 / speed);
}

std::size_t answer_frame_length(const std::uint8_t *frame, std::size_t size) {
    // libmodbus's rules for a confirmation: after address and function, 4 bytes for the writes that echo
    // address and quantity, 6 for a mask write, 1 otherwise (an exception's code, a read's byte count);
    // then the data a byte count announces, then the CRC.
    constexpr std::size_t header = 2, crc = 2;
    if (size < header)
        return 0;
    const std::uint8_t function = frame[1];
    const bool counted = function <= 0x04 || function == 0x11 || function == 0x17;
    if (counted)
        return size < header + 1 ? 0 : header + 1 + frame[2] + crc;
    const bool echoes_quantity = function == 0x05 || function == 0x06 || function == 0x0F || function == 0x10;
    const std::size_t meta = echoes_quantity ? 4 : function == 0x16 ? 6 : 1;
    return header + meta + crc;
}

bool good_frame_at(const LineBytes &bytes, std::size_t begin) {
    if (begin >= bytes.size())
        return false;
    const std::size_t left = bytes.size() - begin;
    const std::size_t length = answer_frame_length(bytes.data() + begin, left);
    if (length < 4 || length > rtu_frame_max || left < length)
        return false;
    return rtu_crc_ok(LineBytes(bytes.begin() + static_cast<std::ptrdiff_t>(begin),
                                bytes.begin() + static_cast<std::ptrdiff_t>(begin + length)));
}

AnswerScan scan_answer(const LineBytes &request, EchoState echo, const LineBytes &received) {
    AnswerScan scan;
    const std::uint8_t address = request.empty() ? 0 : request[0];
    std::size_t pos = 0;
    const auto mark = [&](std::size_t count, ByteRole role) {
        scan.roles.insert(scan.roles.end(), count, role);
        pos += count;
    };
    const auto skip_noise = [&] {
        for (int n = 0; n < noise_max_bytes && pos < received.size() && noise_byte(received[pos], address); ++n) {
            mark(1, ByteRole::noise);
            ++scan.noise_bytes;
        }
    };

    skip_noise();
    // A copy of the request is its echo whatever the echo was so far: no answer of a read or of a 0x10 write
    // equals its request. A 0x06 write is answered with a copy of itself, so only a second copy shows an echo.
    const bool write_single = request.size() > 1 && request[1] == fn_write_single;
    std::size_t same = 0;
    while (same < request.size() && pos + same < received.size() && received[pos + same] == request[same])
        ++same;
    if (!request.empty() && same == request.size()) {
        if (write_single) {
            std::size_t after = pos + same;
            for (int n = 0; n < noise_max_bytes && after < received.size() && noise_byte(received[after], address);
                 ++n)
                ++after;
            if (after == received.size()) {
                scan.answer_begin = pos;
                mark(same, ByteRole::answer);
                scan.answer_end = pos;
                scan.result = AnswerScan::Result::lone_copy;
                return scan;
            }
        }
        mark(same, ByteRole::echo);
        scan.echo_bytes = static_cast<int>(same);
        scan.echo_found = true;
        skip_noise();
    } else if (pos + same == received.size()) {
        mark(same, echo == EchoState::present ? ByteRole::echo : ByteRole::answer);
        return scan; // so far the bytes are the request's: more decide
    } else if (echo == EchoState::present) {
        // Unless the bytes make a good frame (the echo has gone), the request met another sender's bytes.
        scan.echo_diverged = true;
    }

    scan.answer_begin = pos;
    const std::size_t left = received.size() - pos;
    const std::size_t length = answer_frame_length(received.data() + pos, left);
    const auto collided = [&] {
        scan.roles.insert(scan.roles.end(), std::min(request.size(), left), ByteRole::echo);
        scan.answer_end = pos;
        scan.result = AnswerScan::Result::collision;
        return scan;
    };
    if (length > rtu_frame_max) {
        if (scan.echo_diverged)
            return collided();
        mark(left, ByteRole::answer);
        scan.answer_end = pos;
        scan.result = AnswerScan::Result::garbled;
        return scan;
    }
    if (length == 0 || left < length) {
        mark(left, ByteRole::answer);
        scan.answer_end = pos;
        return scan;
    }
    if (scan.echo_diverged && !good_frame_at(received, pos))
        return collided();
    mark(length, ByteRole::answer);
    scan.answer_end = pos;
    scan.result = AnswerScan::Result::answer;
    return scan;
}

void LineHygiene::Received::add(const LineBytes &more, ByteRole role) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    roles.insert(roles.end(), more.size(), role);
}

int LineHygiene::Received::count(ByteRole role) const {
    return static_cast<int>(std::count(roles.begin(), roles.end(), role));
}

Clock::time_point LineHygiene::Received::time_of(std::size_t size) const {
    for (const auto &[count, when] : arrivals)
        if (count >= size)
            return when;
    return Clock::time_point{};
}

void LineHygiene::start(int fd, int speed, bool over_tcp) {
    fd_ = fd;
    over_tcp_ = over_tcp;
    // The silence before each request is timed to the microsecond; the default timer slack would add up to
    // 50 µs to each of them on the thread that runs the link.
    prctl(PR_SET_TIMERSLACK, 1UL);
    silence_ = over_tcp ? std::chrono::microseconds(0) : frame_silence(speed);
    echo_ = over_tcp ? EchoState::absent : EchoState::unknown;
    last_byte_ = Clock::time_point{};
    pending_.clear();
    out_of_step_risk_ = false;
    first_unanswered_sent_ = Clock::time_point{};
    late_bound_ = std::chrono::milliseconds(0);
    gone_ = false;
    fastest_answer_.reset();
    echo_seen_ = false;
    timed_ = !over_tcp;
    byte_time_ = speed > 0 ? std::chrono::microseconds(bits_per_char * 1000000LL / speed) : Clock::duration::zero();
}

bool LineHygiene::readable(Clock::time_point deadline) {
    pollfd pfd{fd_, POLLIN, 0};
    for (;;) {
        const auto left = deadline - Clock::now();
        const auto ns = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
        timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        const int ready = ppoll(&pfd, 1, &ts, nullptr);
        if (ready > 0) {
            if (pfd.revents & POLLIN)
                return true;
            // A hang-up or an error with nothing left to read: the port is gone.
            gone_ = true;
            return false;
        }
        if (ready == 0)
            return false;
        if (errno != EINTR) {
            gone_ = true;
            return false;
        }
    }
}

bool LineHygiene::readable_precisely(Clock::time_point deadline) {
    if (deadline - Clock::now() > precise_end && readable(deadline - precise_end))
        return true;
    if (gone_)
        return false;
    pollfd pfd{fd_, POLLIN, 0};
    while (Clock::now() < deadline) {
        if (poll(&pfd, 1, 0) > 0) {
            if (pfd.revents & POLLIN)
                return true;
            gone_ = true;
            return false;
        }
    }
    return false;
}

bool LineHygiene::read_waiting(LineBytes &bytes) {
    std::uint8_t buffer[512];
    bool got = false;
    while (!gone_) {
        pollfd pfd{fd_, POLLIN, 0};
        const int ready = poll(&pfd, 1, 0);
        if (ready <= 0)
            break;
        if ((pfd.revents & POLLIN) == 0) {
            gone_ = true;
            break;
        }
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n > 0) {
            bytes.insert(bytes.end(), buffer, buffer + n);
            got = true;
            continue;
        }
        // The end of the file on a terminal, or an error other than a retry: the port has gone.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            gone_ = true;
        break;
    }
    if (got)
        last_byte_ = Clock::now();
    return got;
}

bool LineHygiene::read_waiting(Received &into) {
    LineBytes more;
    if (!read_waiting(more))
        return false;
    into.add(more, ByteRole::dropped);
    into.arrivals.emplace_back(into.bytes.size(), last_byte_);
    return true;
}

bool LineHygiene::bytes_within(Clock::duration wait) {
    const auto until = Clock::now() + wait;
    while (gate_open() && !gone_) {
        const auto now = Clock::now();
        if (now >= until)
            return false;
        const auto step_end = std::min(until, now + gate_step);
        if (readable(step_end))
            return true;
    }
    return false;
}

void LineHygiene::drain(Received &into) {
    if (!pending_.empty()) {
        into.add(pending_, ByteRole::dropped);
        into.arrivals.emplace_back(into.bytes.size(), last_byte_);
        pending_.clear();
    }
    const auto deadline = Clock::now() + drain_max;
    // Under a search's short time-out a late answer is one that starts within a quarter of it.
    const Clock::duration quiet = late_bound_.count() > 0
                                      ? Clock::duration(std::max(std::chrono::milliseconds(1), late_bound_ / 4))
                                      : Clock::duration(drain_quiet);
    while (Clock::now() < deadline && bytes_within(quiet)) {
        if (!read_waiting(into))
            break;
    }
}

void LineHygiene::hold_answers(Clock::time_point first_unanswered) {
    if (over_tcp_ || out_of_step_risk_)
        return;
    out_of_step_risk_ = true;
    first_unanswered_sent_ = first_unanswered;
}

LineHygiene::Received LineHygiene::quiet_before_request() {
    Received quiet;
    if (fd_ < 0)
        return quiet;
    LineBytes seen = std::move(pending_);
    pending_.clear();
    if (over_tcp_) {
        // A gateway matches answers to requests by transaction id; what waits is only cleared away.
        read_waiting(seen);
        quiet.add(seen, ByteRole::dropped);
        return quiet;
    }
    // Bytes within the silence do not start it again: turnaround noise belongs to the answer before. Only a
    // byte that comes once the silence has passed starts another.
    for (;;) {
        const auto until = last_byte_ + silence_;
        while (Clock::now() < until && readable_precisely(until))
            read_waiting(seen);
        if (!read_waiting(seen) || seen.size() > static_cast<std::size_t>(noise_max_bytes))
            break;
    }
    if (seen.size() <= static_cast<std::size_t>(noise_max_bytes)) {
        quiet.add(seen, ByteRole::noise);
        return quiet;
    }
    // An answer the link no longer waits for: a device a step behind sent it. The next answers are held
    // against the line as after a failure; when the request it answered went out is unknown.
    quiet.add(seen, ByteRole::dropped);
    drain(quiet);
    hold_answers(Clock::time_point{});
    return quiet;
}

void LineHygiene::note_answer_time(Clock::duration time) {
    if (!fastest_answer_ || time < *fastest_answer_)
        fastest_answer_ = time;
}

void LineHygiene::until_quiet(Received &into) {
    // Bounded, so that a line that never goes quiet cannot hold the answer.
    const auto bound = Clock::now() + std::max<Clock::duration>(silence_ * 4, std::chrono::milliseconds(20));
    for (;;) {
        const auto until = std::min(last_byte_ + silence_, bound);
        if (Clock::now() >= until || !readable_precisely(until) || !read_waiting(into))
            return;
    }
}

LineHygiene::Received LineHygiene::receive(const LineBytes &request, Clock::time_point request_end,
                                           Clock::time_point deadline) {
    Received got;
    // A copy of a 0x06 write that came far sooner than this device's fastest answer (in under half its time, and
    // over 5 ms sooner: more than a loaded machine's hiccup in the first answers) is the adapter's echo, just
    // appeared: the device's own copy is awaited. Timing tells this only on a line whose bytes take their time:
    // a copy that ended before the request did (less a byte, for the estimate of the request's end) is neither
    // an echo nor an answer of a real line, and neither is an answer sooner than its own bytes take. Such a line
    // (a terminal with no line behind it) is never suspect, so a clean line never waits.
    constexpr auto suspect_margin = std::chrono::milliseconds(5);
    const auto suspect = [&](Clock::time_point copy_end) {
        if (copy_end + byte_time_ < request_end)
            timed_ = false;
        if (!timed_ || !fastest_answer_)
            return false;
        const auto fastest = *fastest_answer_;
        const auto copy_time = std::max<Clock::duration>(copy_end - request_end, Clock::duration::zero());
        // A device answers only after t3.5 of silence, and its copy takes its own wire time: a copy later than
        // that may be the answer of a device quicker now than before (one that was writing its flash), so only
        // a copy too early to be any answer is suspect.
        const auto earliest_answer = silence_ + static_cast<std::int64_t>(request.size()) * byte_time_;
        return copy_time < earliest_answer && copy_time < fastest / 2 && fastest - copy_time > suspect_margin;
    };
    for (;;) {
        got.scan = scan_answer(request, echo_, got.bytes);
        const auto result = got.scan.result;
        if (result == AnswerScan::Result::lone_copy) {
            if (echo_ != EchoState::present && !suspect(got.time_of(got.scan.answer_end)))
                break;
        } else if (result != AnswerScan::Result::incomplete) {
            break;
        }
        const auto now = Clock::now();
        if (now >= deadline || !bytes_within(deadline - now) || !read_waiting(got)) {
            got.timed_out = true;
            break;
        }
    }
    const bool whole = !got.timed_out && (got.scan.result == AnswerScan::Result::answer ||
                                          got.scan.result == AnswerScan::Result::lone_copy);
    if (whole) {
        // A frame ends with t3.5 of silence: a copy of a 0x06 write followed by a second is its echo, and a
        // second whole frame for one request means the answers are not this request's alone.
        until_quiet(got);
        got.scan = scan_answer(request, echo_, got.bytes);
        std::size_t after = got.scan.answer_end;
        for (int n = 0; n < noise_max_bytes && after < got.bytes.size() &&
                        noise_byte(got.bytes[after], request.empty() ? 0 : request[0]);
             ++n)
            ++after;
        got.two_frames = good_frame_at(got.bytes, after);
    }
    got.roles = got.scan.roles;
    if (whole && !got.two_frames) {
        pending_.assign(got.bytes.begin() + static_cast<std::ptrdiff_t>(got.scan.answer_end), got.bytes.end());
        got.bytes.resize(got.scan.answer_end);
    } else {
        // A collision's bytes after the echo, or a second frame, are dropped with the failure.
        got.roles.resize(got.bytes.size(), ByteRole::dropped);
    }
    const bool write_single = request.size() > 1 && request[1] == fn_write_single;
    if (got.scan.echo_found) {
        echo_ = EchoState::present;
        echo_seen_ = true;
    } else if (got.scan.result == AnswerScan::Result::answer && !got.two_frames &&
               !(write_single && got.scan.answer_end - got.scan.answer_begin == request.size())) {
        echo_ = EchoState::absent; // a whole answer with no copy of the request before it
    }
    got.echo_doubt = got.scan.result == AnswerScan::Result::lone_copy && !got.timed_out && echo_seen_;
    // A lone copy of a 0x06 write may be an echo, which ends with the request: it tells nothing of the line.
    if (whole && !got.two_frames && got.scan.result == AnswerScan::Result::answer) {
        const auto answer_bytes = static_cast<std::int64_t>(got.scan.answer_end - got.scan.answer_begin);
        if (got.time_of(got.scan.answer_end) + byte_time_ < request_end + answer_bytes * byte_time_)
            timed_ = false; // an answer sooner than its own bytes take: no line behind the port
    }
    return got;
}

void LineHygiene::after_failure(bool device_in_step, Clock::time_point sent, Received &into) {
    if (fd_ < 0 || gone_)
        return;
    if (!device_in_step)
        hold_answers(sent);
    drain(into);
}

bool LineHygiene::answer_in_step(Received &into) {
    if (!out_of_step_risk_)
        return true;
    const Clock::duration hold_max =
        late_bound_.count() > 0 ? Clock::duration(late_bound_) : Clock::duration(linger_max);
    const auto linger = std::min<Clock::duration>(Clock::now() - first_unanswered_sent_, hold_max) + linger_margin;
    const auto until = Clock::now() + linger;
    LineBytes after = std::move(pending_);
    pending_.clear();
    while (after.size() <= static_cast<std::size_t>(noise_max_bytes)) {
        const auto now = Clock::now();
        if (now >= until || !bytes_within(until - now) || !read_waiting(after))
            break;
    }
    if (after.size() > static_cast<std::size_t>(noise_max_bytes)) {
        into.add(after, ByteRole::dropped);
        drain(into);
        return false;
    }
    into.add(after, ByteRole::noise);
    if (!gate_open())
        return false; // the operator closed the connection before the answer could be trusted
    out_of_step_risk_ = false;
    return true;
}

} // namespace tonalit
