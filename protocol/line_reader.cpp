#include "line_reader.h"

#include "frame_table.h"
#include "rtu_crc.h"

#include <algorithm>
#include <cerrno>

namespace tonalit {

namespace {

using Clock = std::chrono::steady_clock;

using frame::fn_write_single;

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

// A frame that has started stops growing only when its sender stopped: bytes of one frame never pause this
// long, even through a USB adapter's latency timer (16 ms). A partial frame then is noise (the search).
constexpr auto frame_gap = std::chrono::milliseconds(20);
// Through a network a frame may come in pieces as far apart as the network's delays.
constexpr auto stream_frame_gap = std::chrono::milliseconds(200);

// A write that fails this way found no port behind it.
bool port_error(int error) {
    return error == EIO || error == ENXIO || error == EBADF || error == ENODEV || error == EPIPE || error == ENOTTY ||
           error == ECONNRESET;
}

} // namespace

std::chrono::microseconds frame_silence(int speed) {
    if (speed <= 0)
        return std::chrono::microseconds(0);
    if (speed > fixed_silence_above)
        return fixed_silence;
    // 3.5 characters of bits_per_char bits each.
    return std::chrono::microseconds(35LL * bits_per_char * 100000 / speed);
}

bool good_frame_at(const LineBytes &bytes, std::size_t begin) {
    if (begin >= bytes.size())
        return false;
    const std::size_t left = bytes.size() - begin;
    const std::optional<std::size_t> length = frame::answer_length(bytes.data() + begin, left);
    if (!length || *length == 0 || left < *length)
        return false;
    return rtu_crc_ok(LineBytes(bytes.begin() + static_cast<std::ptrdiff_t>(begin),
                                bytes.begin() + static_cast<std::ptrdiff_t>(begin + *length)));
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
            for (int n = 0; n < noise_max_bytes && after < received.size() && noise_byte(received[after], address); ++n)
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
    const std::optional<std::size_t> framed = frame::answer_length(received.data() + pos, left);
    const auto collided = [&] {
        scan.roles.insert(scan.roles.end(), std::min(request.size(), left), ByteRole::echo);
        scan.answer_end = pos;
        scan.result = AnswerScan::Result::collision;
        return scan;
    };
    if (!framed) {
        if (scan.echo_diverged)
            return collided();
        mark(left, ByteRole::answer);
        scan.answer_end = pos;
        scan.result = AnswerScan::Result::garbled;
        return scan;
    }
    const std::size_t length = *framed;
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

void LineReceived::add(const LineBytes &more, ByteRole role) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    roles.insert(roles.end(), more.size(), role);
}

int LineReceived::count(ByteRole role) const { return static_cast<int>(std::count(roles.begin(), roles.end(), role)); }

Clock::time_point LineReceived::time_of(std::size_t size) const {
    for (const auto &[count, when] : arrivals)
        if (count >= size)
            return when;
    return Clock::time_point{};
}

void LineReader::start(Transport &transport, int speed, LineKind kind) {
    transport_ = &transport;
    kind_ = kind;
    const bool timed = kind == LineKind::serial && speed > 0;
    silence_ = timed ? frame_silence(speed) : std::chrono::microseconds(0);
    echo_ = kind == LineKind::gateway ? EchoState::absent : EchoState::unknown;
    last_byte_ = Clock::time_point{};
    pending_.clear();
    out_of_step_risk_ = false;
    first_unanswered_sent_ = Clock::time_point{};
    late_bound_ = std::chrono::milliseconds(0);
    gone_ = false;
    fastest_answer_.reset();
    echo_seen_ = false;
    timed_ = timed;
    byte_time_ = timed ? std::chrono::microseconds(bits_per_char * 1000000LL / speed) : Clock::duration::zero();
    search_ = Search{};
}

bool LineReader::send(const LineBytes &frame) {
    if (transport_ == nullptr || gone_)
        return false;
    if (transport_->write(frame))
        return true;
    if (port_error(transport_->error()))
        gone_ = true;
    return false;
}

bool LineReader::read_by(LineBytes &bytes, Clock::time_point deadline) {
    if (transport_ == nullptr || gone_)
        return false;
    switch (transport_->read(bytes, deadline)) {
    case ReadStatus::bytes:
        last_byte_ = Clock::now();
        return true;
    case ReadStatus::gone:
        gone_ = true;
        return false;
    case ReadStatus::timed_out:
        break;
    }
    return false;
}

bool LineReader::read_by(Received &into, Clock::time_point deadline) {
    LineBytes more;
    if (!read_by(more, deadline))
        return false;
    into.add(more, ByteRole::dropped);
    into.arrivals.emplace_back(into.bytes.size(), last_byte_);
    return true;
}

// A deadline already past takes only what waits.
bool LineReader::read_waiting(LineBytes &bytes) { return read_by(bytes, Clock::time_point{}); }

bool LineReader::read_waiting(Received &into) { return read_by(into, Clock::time_point{}); }

bool LineReader::bytes_within(Clock::duration wait, LineBytes &bytes) {
    const auto until = Clock::now() + wait;
    while (gate_open() && !gone_) {
        const auto now = Clock::now();
        if (now >= until)
            return false;
        if (read_by(bytes, std::min(until, now + gate_step)))
            return true;
    }
    return false;
}

bool LineReader::bytes_within(Clock::duration wait, Received &into) {
    LineBytes more;
    if (!bytes_within(wait, more))
        return false;
    into.add(more, ByteRole::dropped);
    into.arrivals.emplace_back(into.bytes.size(), last_byte_);
    return true;
}

void LineReader::drain(Received &into) {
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
    while (Clock::now() < deadline && bytes_within(quiet, into)) {
    }
}

void LineReader::hold_answers(Clock::time_point first_unanswered) {
    if (kind_ == LineKind::gateway || out_of_step_risk_)
        return;
    out_of_step_risk_ = true;
    first_unanswered_sent_ = first_unanswered;
}

LineReader::Received LineReader::quiet_before_request() {
    Received quiet;
    if (transport_ == nullptr)
        return quiet;
    LineBytes seen = std::move(pending_);
    pending_.clear();
    if (kind_ == LineKind::gateway) {
        // A gateway matches answers to requests by transaction id; what waits is only cleared away.
        read_waiting(seen);
        quiet.add(seen, ByteRole::dropped);
        return quiet;
    }
    // Bytes within the silence do not start it again: turnaround noise belongs to the answer before. Only a
    // byte that comes once the silence has passed starts another.
    for (;;) {
        const auto until = last_byte_ + silence_;
        while (Clock::now() < until && read_by(seen, until)) {
        }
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

void LineReader::note_answer_time(Clock::duration time) {
    if (!fastest_answer_ || time < *fastest_answer_)
        fastest_answer_ = time;
}

void LineReader::until_quiet(Received &into) {
    // Bounded, so that a line that never goes quiet cannot hold the answer.
    const auto bound = Clock::now() + std::max<Clock::duration>(silence_ * 4, std::chrono::milliseconds(20));
    for (;;) {
        const auto until = std::min(last_byte_ + silence_, bound);
        if (Clock::now() >= until || !read_by(into, until))
            return;
    }
}

LineReader::Received LineReader::receive(const LineBytes &request, Clock::time_point request_end,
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
            if (echo_ != EchoState::present) {
                if (!got.copy_suspected && !suspect(got.time_of(got.scan.answer_end)))
                    break;
                got.copy_suspected = true;
            }
        } else if (result != AnswerScan::Result::incomplete) {
            break;
        }
        const auto now = Clock::now();
        if (now >= deadline || !bytes_within(deadline - now, got)) {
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

void LineReader::after_failure(bool device_in_step, Clock::time_point sent, Received &into) {
    if (transport_ == nullptr || gone_)
        return;
    if (!device_in_step)
        hold_answers(sent);
    drain(into);
}

bool LineReader::answer_in_step(Received &into) {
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
        if (now >= until || !bytes_within(until - now, after))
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

namespace {

// A frame shaped as an answer to a read: the only answers the search asks for. A frame of another shape
// with a wrong CRC is bytes that happen to start like a frame.
bool read_shaped(const LineBytes &bytes) {
    return bytes.size() >= frame::exception_length &&
           (bytes[1] == (frame::fn_read | frame::exception_flag) || (bytes[1] == frame::fn_read && bytes[2] % 2 == 0));
}

} // namespace

bool HeardFrame::single_value(std::uint16_t &value) const {
    if (!crc_ok || !answers_single_read())
        return false;
    value = static_cast<std::uint16_t>(bytes[3] << 8 | bytes[4]);
    return true;
}

bool HeardFrame::answers_single_read() const {
    return bytes.size() == frame::read_answer_length(1) && bytes[1] == frame::fn_read && bytes[2] == 2;
}

bool LineReader::send_search_request(const LineBytes &request) {
    if (!send(request))
        return false;
    search_.burst_junk = search_.junk_max = 0;
    search_.echo = request;
    return true;
}

void LineReader::count_junk(std::size_t bytes) {
    search_.burst_junk += static_cast<int>(bytes);
    search_.junk_max = std::max(search_.junk_max, search_.burst_junk);
}

bool LineReader::search_echo_settled() {
    LineBytes &echo = search_.echo;
    LineBytes &rx = search_.rx;
    if (echo.empty())
        return true;
    if (rx.empty())
        return false;
    // One or two bytes of turnaround noise may come before it.
    for (std::size_t skip = 0; skip <= static_cast<std::size_t>(noise_max_bytes) && skip < rx.size(); ++skip) {
        if (skip > 0 && !noise_byte(rx[skip - 1], echo[0]))
            break;
        const std::size_t n = std::min(rx.size() - skip, echo.size());
        if (!std::equal(echo.begin(), echo.begin() + static_cast<std::ptrdiff_t>(n),
                        rx.begin() + static_cast<std::ptrdiff_t>(skip)))
            continue;
        if (n < echo.size())
            return false;
        rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(skip + n));
        break;
    }
    echo.clear();
    return true;
}

bool LineReader::take_frames(int address, HeardFrame &own, std::vector<HeardFrame> &others) {
    if (!search_echo_settled())
        return false;
    LineBytes &rx = search_.rx;
    while (!rx.empty()) {
        const auto length =
            frame::may_begin_answer(rx.data(), rx.size()) ? frame::answer_length(rx.data(), rx.size()) : std::nullopt;
        if (!length) {
            rx.erase(rx.begin()); // a byte that starts no answer: noise
            count_junk(1);
            continue;
        }
        if (*length == 0 || rx.size() < *length)
            return false;
        HeardFrame heard;
        heard.bytes.assign(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(*length));
        rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(*length));
        heard.address = heard.bytes[0];
        heard.crc_ok = rtu_crc_ok(heard.bytes);
        heard.at = Clock::now();
        if (!heard.crc_ok && !read_shaped(heard.bytes)) {
            // Bytes that only look like the start of a frame: the first goes, the rest is looked at again.
            rx.insert(rx.begin(), heard.bytes.begin() + 1, heard.bytes.end());
            count_junk(1);
            continue;
        }
        if (heard.crc_ok)
            search_.burst_junk = 0;
        if (heard.address == address) {
            own = std::move(heard);
            return true;
        }
        others.push_back(std::move(heard));
    }
    return false;
}

bool LineReader::collect_frames(int address, Clock::time_point deadline, const Gate &cancelled, HeardFrame &own,
                                std::vector<HeardFrame> &others) {
    if (transport_ == nullptr || gone_)
        return false;
    LineBytes &rx = search_.rx;
    const Clock::duration gap = kind_ == LineKind::stream ? stream_frame_gap : frame_gap;
    // A line that keeps sending never holds the search past this.
    const auto last_call = deadline + 2 * gap;
    for (;;) {
        if (take_frames(address, own, others))
            return true;
        if ((cancelled && cancelled()) || !gate_open())
            return false;
        // A frame on its way when the time is up is awaited until it is whole or has stopped.
        auto until = deadline;
        auto wake = deadline;
        if (!rx.empty()) {
            until = std::min(std::max(until, search_.last_byte + gap), last_call);
            wake = std::min(until, search_.last_byte + gap);
        }
        LineBytes more;
        const auto now = Clock::now();
        if (read_by(more, now + std::clamp<Clock::duration>(wake - now, Clock::duration::zero(), gate_step))) {
            const auto arrived = Clock::now();
            if (arrived - search_.last_byte >= gap)
                search_.burst_junk = 0; // after a quiet line: another burst
            rx.insert(rx.end(), more.begin(), more.end());
            search_.last_byte = arrived;
            continue;
        }
        if (gone_)
            return false; // the port went away
        const auto after = Clock::now();
        if (!rx.empty() && after >= search_.last_byte + gap && after < last_call) {
            // A frame that stopped short: its first byte goes, the rest is looked at again.
            rx.erase(rx.begin());
            count_junk(1);
            continue;
        }
        if (after < until)
            continue;
        return false;
    }
}

} // namespace tonalit
