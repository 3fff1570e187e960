#include "search_line.h"

#include "registers.h"
#include "rtu_crc.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace tonalit {

namespace {

constexpr std::uint8_t fn_read = 0x03;
constexpr std::uint8_t fn_write_single = 0x06;
constexpr std::uint8_t fn_write_multiple = 0x10;
constexpr std::uint8_t exception_flag = 0x80;
constexpr std::uint8_t fn_read_exception = fn_read | exception_flag;

// A frame that has started stops growing only when its sender stopped: bytes of one frame never pause this
// long, even through a USB adapter's latency timer (16 ms). A partial frame then is noise.
constexpr auto frame_gap = std::chrono::milliseconds(20);
// Waits are cut into steps this long, so that a cancel ends them at once.
constexpr auto wait_step = std::chrono::milliseconds(20);

// The length of the answer frame the bytes start with, from its header; 0 while the header is incomplete;
// nullopt when the first two bytes cannot start an answer.
std::optional<std::size_t> answer_length(const std::vector<std::uint8_t> &rx) {
    if (rx.size() < 2)
        return 0;
    const std::uint8_t function = rx[1];
    if (rx[0] == 0 || rx[0] > slave_address_max)
        return std::nullopt;
    if ((function & exception_flag) != 0)
        return std::size_t{5};
    if (function == fn_read)
        return rx.size() < 3 ? 0 : std::size_t{5} + rx[2];
    if (function == fn_write_single || function == fn_write_multiple)
        return std::size_t{8};
    return std::nullopt;
}

// A frame shaped as an answer to a read: the only answers the search asks for. A frame of another shape
// with a wrong CRC is bytes that happen to start like a frame.
bool read_shaped(const std::vector<std::uint8_t> &frame) {
    return frame.size() >= 5 && (frame[1] == fn_read_exception || (frame[1] == fn_read && frame[2] % 2 == 0));
}

int bits_per_second(speed_t speed) {
    switch (speed) {
    case B1200:
        return 1200;
    case B2400:
        return 2400;
    case B4800:
        return 4800;
    case B9600:
        return 9600;
    case B19200:
        return 19200;
    case B38400:
        return 38400;
    case B57600:
        return 57600;
    case B115200:
        return 115200;
    case B230400:
        return 230400;
    default:
        return 0;
    }
}

} // namespace

bool HeardFrame::single_value(std::uint16_t &value) const {
    if (!crc_ok || bytes.size() != 7 || bytes[1] != fn_read || bytes[2] != 2)
        return false;
    value = static_cast<std::uint16_t>(bytes[3] << 8 | bytes[4]);
    return true;
}

bool HeardFrame::answers_single_read() const { return bytes.size() == 7 && bytes[1] == fn_read && bytes[2] == 2; }

SearchLine::SearchLine(Link &link, Cancelled cancelled) : link_(link), cancelled_(std::move(cancelled)) {}

SearchAnswer SearchLine::read(int address, int reg, int count, std::chrono::milliseconds allowance) {
    SearchAnswer answer;
    if (link_.is_open() && link_.over_tcp()) {
        link_.set_slave(address);
        link_.set_response_timeout(allowance);
        answer.values.resize(static_cast<std::size_t>(std::max(count, 0)));
        answer.outcome =
            link_.read_registers(reg, count, answer.values.data()) ? ExchangeOutcome::answered : link_.last_outcome();
        if (answer.outcome != ExchangeOutcome::answered)
            answer.values.clear();
        return answer;
    }
    // What came before the request is heard, not taken for its answer.
    HeardFrame own;
    collect(-1, Clock::now(), own, answer.others);

    Exchange record;
    record.address = address;
    record.function = fn_read;
    record.first_register = reg;
    record.values = {static_cast<std::uint16_t>(count)};
    const std::vector<std::uint8_t> request = {
        static_cast<std::uint8_t>(address),    fn_read,
        static_cast<std::uint8_t>(reg >> 8),   static_cast<std::uint8_t>(reg & 0xFF),
        static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count & 0xFF)};
    link_.set_slave(address);
    record.sent = Clock::now();
    if (!link_.send_raw(request)) {
        answer.outcome = ExchangeOutcome::silent;
        return answer; // the link is closed: nothing went on the line
    }
    answer.sent = record.sent;
    burst_junk_ = junk_max_ = 0;
    echo_ = request;
    append_rtu_crc(echo_);
    // A whole frame of the address that cannot answer this request (a late answer to an earlier one there)
    // is heard as another's, and the wait goes on.
    while (collect(address, record.sent + allowance, own, answer.others)) {
        const bool shaped = own.bytes[1] == fn_read && own.bytes[2] == 2 * count;
        if (!own.crc_ok && !shaped) {
            junk(own.bytes.size()); // starts with the address, but is no answer to this read
            own = HeardFrame{};
            continue;
        }
        if (!own.crc_ok) {
            answer.outcome = ExchangeOutcome::bad_crc;
        } else if ((own.bytes[1] & exception_flag) != 0) {
            answer.outcome = ExchangeOutcome::exception;
            record.exception_code = own.bytes[2];
        } else if (own.bytes[1] != fn_read || own.bytes[2] != 2 * count) {
            answer.others.push_back(std::move(own));
            own = HeardFrame{};
            continue;
        } else {
            answer.outcome = ExchangeOutcome::answered;
            for (int i = 0; i < count; ++i)
                answer.values.push_back(static_cast<std::uint16_t>(own.bytes[3 + 2 * i] << 8 | own.bytes[4 + 2 * i]));
            record.answer = answer.values;
        }
        break;
    }
    if (answer.outcome == ExchangeOutcome::silent && junk_max_ > noise_max_bytes)
        answer.outcome = ExchangeOutcome::garbled;
    record.outcome = answer.outcome;
    record.ended = Clock::now();
    link_.record_exchange(record);
    return answer;
}

std::vector<HeardFrame> SearchLine::listen(std::chrono::milliseconds time) {
    std::vector<HeardFrame> heard;
    HeardFrame own;
    if (link_.is_open() && !link_.over_tcp())
        collect(-1, Clock::now() + time, own, heard);
    return heard;
}

int SearchLine::port_speed() const {
    termios settings{};
    const int fd = link_.serial_fd();
    if (fd >= 0 && tcgetattr(fd, &settings) == 0) {
        const int bits = bits_per_second(cfgetospeed(&settings));
        if (bits != 0)
            return bits;
    }
    return link_.line_speed();
}

void SearchLine::junk(std::size_t bytes) {
    burst_junk_ += static_cast<int>(bytes);
    junk_max_ = std::max(junk_max_, burst_junk_);
}

bool SearchLine::echo_settled() {
    if (echo_.empty())
        return true;
    if (rx_.empty())
        return false;
    // One or two bytes of turnaround noise may come before it.
    for (std::size_t skip = 0; skip <= static_cast<std::size_t>(noise_max_bytes) && skip < rx_.size(); ++skip) {
        if (skip > 0 && !noise_byte(rx_[skip - 1], echo_[0]))
            break;
        const std::size_t n = std::min(rx_.size() - skip, echo_.size());
        if (!std::equal(echo_.begin(), echo_.begin() + static_cast<std::ptrdiff_t>(n),
                        rx_.begin() + static_cast<std::ptrdiff_t>(skip)))
            continue;
        if (n < echo_.size())
            return false;
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(skip + n));
        break;
    }
    echo_.clear();
    return true;
}

bool SearchLine::take_frames(int address, HeardFrame &own, std::vector<HeardFrame> &others) {
    if (!echo_settled())
        return false;
    while (!rx_.empty()) {
        const auto length = answer_length(rx_);
        if (!length) {
            rx_.erase(rx_.begin()); // a byte that starts no answer: noise
            junk(1);
            continue;
        }
        if (*length == 0 || rx_.size() < *length)
            return false;
        HeardFrame frame;
        frame.bytes.assign(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(*length));
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(*length));
        frame.address = frame.bytes[0];
        frame.crc_ok = rtu_crc_ok(frame.bytes);
        frame.at = Clock::now();
        if (!frame.crc_ok && !read_shaped(frame.bytes)) {
            // Bytes that only look like the start of a frame: the first goes, the rest is looked at again.
            rx_.insert(rx_.begin(), frame.bytes.begin() + 1, frame.bytes.end());
            junk(1);
            continue;
        }
        if (frame.crc_ok)
            burst_junk_ = 0;
        if (frame.address == address) {
            own = std::move(frame);
            return true;
        }
        others.push_back(std::move(frame));
    }
    return false;
}

bool SearchLine::collect(int address, Clock::time_point deadline, HeardFrame &own, std::vector<HeardFrame> &others) {
    const int fd = link_.serial_fd();
    if (fd < 0)
        return false;
    // A line that keeps sending never holds the search past this.
    const auto last_call = deadline + 2 * frame_gap;
    for (;;) {
        if (take_frames(address, own, others))
            return true;
        if ((cancelled_ && cancelled_()) || !link_.request_gate_open())
            return false;
        // A frame on its way when the time is up is awaited until it is whole or has stopped.
        auto until = deadline;
        auto wake = deadline;
        if (!rx_.empty()) {
            until = std::min(std::max(until, last_byte_ + frame_gap), last_call);
            wake = std::min(until, last_byte_ + frame_gap);
        }
        const auto wait = std::clamp<Clock::duration>(wake - Clock::now(), Clock::duration::zero(), wait_step);
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
        const timespec timeout{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ppoll(&pfd, 1, &timeout, nullptr);
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready > 0) {
            if ((pfd.revents & POLLIN) == 0)
                return false; // the port went away
            std::uint8_t buffer[256];
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got <= 0)
                return false;
            const auto now = Clock::now();
            if (now - last_byte_ >= frame_gap)
                burst_junk_ = 0; // after a quiet line: another burst
            rx_.insert(rx_.end(), buffer, buffer + got);
            last_byte_ = now;
            continue;
        }
        const auto now = Clock::now();
        if (!rx_.empty() && now >= last_byte_ + frame_gap && now < last_call) {
            // A frame that stopped short: its first byte goes, the rest is looked at again.
            rx_.erase(rx_.begin());
            junk(1);
            continue;
        }
        if (now < until)
            continue;
        return false;
    }
}

} // namespace tonalit
