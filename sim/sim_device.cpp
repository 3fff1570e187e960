#include "sim_device.h"

#include "adapter_latency.h"
#include "frame_table.h"
#include "line_end.h"
#include "registers.h"
#include "rtu_crc.h"
#include "sim_unit.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#ifndef _WIN32
#include "pty_line.h"
#endif
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace tonalit::sim {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

using frame::fn_read;
using frame::fn_write_multiple;
using frame::fn_write_single;

constexpr int broadcast_address = 0;

// A frame of an unknown function has no length of its own: it ends when the line has been quiet this long.
constexpr auto unknown_frame_quiet = std::chrono::milliseconds(4);
// A partial frame followed by this much silence is discarded, so the next request starts clean.
constexpr auto resync_quiet = std::chrono::milliseconds(20);
// How long the serving thread waits for bytes when nothing is pending; the waker cuts it short.
constexpr int idle_poll_ms = 200;

void append_crc(Bytes &frame) { append_rtu_crc(frame); }
bool crc_ok(const Bytes &frame) { return rtu_crc_ok(frame); }

std::uint16_t word_at(const Bytes &frame, std::size_t i) {
    return static_cast<std::uint16_t>(frame[i] << 8 | frame[i + 1]);
}

// The frame length a function implies, once enough of the header is in; 0 while more bytes are needed.
// nullopt: a function without a known length, framed by silence.
std::optional<std::size_t> frame_length(const Bytes &rx) { return frame::request_length(rx.data(), rx.size()); }

// The model of a real line: C per byte, t3.5 of silence between frames.
struct LinePace {
    Clock::duration byte_time{};
    Clock::duration t35{};

    explicit LinePace(int speed) {
        if (speed <= 0)
            return;
        const double c = 10.0 / speed;
        byte_time = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(c));
        t35 = speed <= 19200 ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(3.5 * c))
                             : std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(1750));
    }
    bool active() const { return byte_time != Clock::duration::zero(); }
};

} // namespace

std::string Request::text() const {
    char head[64];
    std::snprintf(head, sizeof head, "%d %02X %d", address, function, first_register);
    std::string line = head;
    for (std::uint16_t value : values)
        line += ' ' + std::to_string(value);
    return line;
}

bool Request::operator==(const Request &other) const {
    return address == other.address && function == other.function && first_register == other.first_register &&
           values == other.values;
}

struct Device::Impl {
    Impl(Options options, LineKind kind);
    ~Impl();

    void serve();
    void serve_requests();
    // What the line carries back for a request after a working time: one unit's answer, or the collision
    // of the answers of units that overlap on the line.
    struct Burst {
        Bytes bytes;
        int latency_ms = 0;
    };
    // What the device does with one request frame: logged, carried out, answered or not.
    struct Reply {
        bool taken = false;                       // a whole frame with a good CRC while the device is there
        bool gone = false;                        // the device vanished on it
        std::vector<Burst> answers;               // by latency; empty: no answer
        int hold_ms = 0;                          // a late answer goes out this long after the request
        FrameFault line_fault = FrameFault::none; // what the line does to the request and its answer
    };
    Reply respond(const Bytes &frame);
    void handle_frame(const Bytes &frame, Clock::time_point first_byte);
    // Sends the answers that are due; false when the device is being stopped meanwhile.
    bool send_due();
    bool addressed_locked(int request_address) const;
    // The shortest working time of the units a request addresses.
    int first_latency_locked(int request_address) const;
    bool heard_at_line_speed_locked() const;
    bool line_at_locked(int speed) const;
    // What the line carries back for a request: the answers of the units addressed, those that overlap on
    // the line collided into one; empty when no unit is addressed.
    std::vector<Burst> line_answers_locked(const Bytes &frame, const Request &request);
    void close_line_locked();
    void send_answer_locked(const Bytes &answer, FrameFault fault, std::unique_lock<std::mutex> &lock);
    // Sleeps until the deadline; returns false when the device is being stopped meanwhile.
    bool sleep_until(Clock::time_point deadline);
    void wake();
    static void check_slot(int index);

    mutable std::mutex mutex;
    std::condition_variable line_closed;
    Options options;
    std::function<void(const Request &)> on_request;

    Clock::time_point line_free{}; // the end of the silence after the last paced answer (serving thread only)
    // Answers waiting for their time, by due time (serving thread only): a unit at work holds up no other.
    struct Outgoing {
        Clock::time_point due;
        Bytes bytes;
        FrameFault fault;
        bool raw = false; // noise after an answer: goes as it is, not shaped by the line
    };
    std::vector<Outgoing> outgoing;
    void queue_outgoing(const Outgoing &out) {
        outgoing.insert(std::upper_bound(outgoing.begin(), outgoing.end(), out,
                                         [](const Outgoing &a, const Outgoing &b) { return a.due < b.due; }),
                        out);
    }
    AdapterLatency adapter;
    std::vector<Unit> units;      // the devices on the line; the first is the one the accessors reach
    std::deque<Request> requests; // the last log_limit
    std::size_t log_limit;

    Fault fault;
    int fault_count;
    int answered_since_fault = 0;
    Line line;
    int frames_seen = 0; // the frames the device has taken off the line (serving thread only)

    std::string port_path;
    // The device's end of its line; null once closed. The serving thread reads through a copy of its own,
    // so a close from another thread (a vanish on a request from TCP) takes effect when that thread wakes.
    std::shared_ptr<LineEnd> wire;
#ifndef _WIN32
    std::shared_ptr<PtyLine> pty; // wire, when it is a pseudo-terminal
#endif
    std::unique_ptr<LineEnd> peer; // the socket pair's other end, until a server takes it
    io::Waker waker;
    bool vanish_requested = false;
    bool stopping = false;
    std::thread thread;
};

Device::Impl::Impl(Options opts, LineKind kind)
    : options(std::move(opts)), on_request(options.on_request),
      adapter(std::chrono::milliseconds(options.adapter_latency_ms), Clock::now()),
      log_limit(std::max<std::size_t>(1, options.log_limit)), fault(options.fault), fault_count(options.fault_count),
      line(options.line) {
    if (options.bus.empty())
        units.emplace_back(options, options.address);
    for (int home : options.bus)
        units.emplace_back(options, home);
    for (std::size_t i = 0; i < units.size(); ++i) {
        const bool own = i < options.bus_latency_ms.size() && options.bus_latency_ms[i] >= 0;
        units[i].latency_ms = own ? options.bus_latency_ms[i] : options.latency_ms;
    }
    const auto listened = std::find(uart_speeds.begin(), uart_speeds.end(), options.listen_speed);
    if (listened != uart_speeds.end())
        for (Unit &unit : units)
            unit.registers[reg_uartspeed] = static_cast<std::uint16_t>(listened - uart_speeds.begin());

    if (kind == LineKind::pty) {
#ifdef _WIN32
        throw std::system_error(std::make_error_code(std::errc::function_not_supported), "pseudo-terminal");
#else
        pty = std::make_shared<PtyLine>();
        port_path = pty->path();
        wire = pty;
#endif
    } else {
        auto [own, other] = io::connected_pair();
        wire = std::make_shared<SocketEnd>(std::move(own));
        peer = std::make_unique<SocketEnd>(std::move(other));
    }
    thread = std::thread([this] { serve(); });
}

Device::Impl::~Impl() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake();
    if (thread.joinable())
        thread.join();
    std::lock_guard<std::mutex> lock(mutex);
    close_line_locked();
}

void Device::Impl::wake() { waker.wake(); }

void Device::Impl::close_line_locked() {
    if (!wire)
        return;
    wire.reset();
#ifndef _WIN32
    pty.reset();
#endif
    line_closed.notify_all();
    wake();
}

bool Device::Impl::sleep_until(Clock::time_point deadline) {
    // Long holds (a late answer) watch the wake-up fd, so that the destructor is not kept waiting;
    // the last stretch is a plain sleep for precision.
    constexpr auto watch_step = std::chrono::milliseconds(20);
    while (deadline - Clock::now() > watch_step) {
        io::Watched watched{waker.handle()};
        if (io::wait_readable(&watched, 1, static_cast<int>(watch_step.count())) > 0) {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping || vanish_requested)
                return false;
            waker.drain();
        }
    }
    // A sleep wakes tens of microseconds late on a loaded or virtual machine: sleep to just before the
    // deadline and spin the rest.
    constexpr auto spin = std::chrono::microseconds(100);
    if (deadline - Clock::now() > spin)
        std::this_thread::sleep_until(deadline - spin);
    while (Clock::now() < deadline) {
    }
    return true;
}

void Device::Impl::serve() {
    // The line pacing sleeps to deadlines of a few microseconds' grain; the default timer slack would
    // add tens of microseconds to every one of them.
#ifdef __linux__
    prctl(PR_SET_TIMERSLACK, 1UL);
#endif
    serve_requests();
    // However serving ended, the port goes with it, so that nobody waits on a device that is gone.
    std::lock_guard<std::mutex> lock(mutex);
    close_line_locked();
}

void Device::Impl::serve_requests() {
    Bytes rx;
    Clock::time_point first_byte{}, last_byte{};
    for (;;) {
        std::shared_ptr<LineEnd> end;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (vanish_requested)
                close_line_locked();
            if (stopping || !wire)
                return;
            end = wire;
        }

        int timeout_ms = idle_poll_ms;
        if (!rx.empty()) {
            const auto quiet = frame_length(rx) ? resync_quiet : unknown_frame_quiet;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(last_byte + quiet - Clock::now());
            timeout_ms = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
        }
        if (!outgoing.empty()) {
            // Wake a little early: the last stretch to an answer's time is slept precisely in send_due.
            const auto left = std::chrono::floor<std::chrono::milliseconds>(outgoing.front().due - Clock::now()) -
                              std::chrono::milliseconds(1);
            timeout_ms = std::min(timeout_ms, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        }
        io::Watched watched[2] = {{end->handle()}, {waker.handle()}};
        if (io::wait_readable(watched, 2, timeout_ms) < 0)
            return;
        if (watched[1].ready)
            waker.drain();
        if (watched[0].ready) {
            std::uint8_t buffer[512];
            const std::ptrdiff_t n = end->read(buffer, sizeof buffer);
            // The master's end is gone for good (a socket pair's server closed it): nobody can reach the device.
            if (n == 0 || n == io::failed)
                return;
            if (n > 0) {
                std::lock_guard<std::mutex> lock(mutex);
                const auto echo = line.echo_of(buffer, static_cast<std::size_t>(n), frames_seen + 1);
                const LinePace pace(options.line_speed);
                if (!echo.empty() && pace.active()) {
                    // On a paced line the adapter hears each byte as it goes out: the echo ends with the request.
                    queue_outgoing({Clock::now() + static_cast<std::int64_t>(echo.size()) * pace.byte_time, echo,
                                    FrameFault::none, true});
                } else if (!echo.empty() && wire) {
                    wire->write(echo.data(), echo.size());
                }
            }
            if (n > 0) {
                const auto now = Clock::now();
                if (rx.empty())
                    first_byte = now;
                last_byte = now;
                rx.insert(rx.end(), buffer, buffer + n);
            }
        }

        // Take every whole frame the buffer holds.
        while (!rx.empty()) {
            const auto length = frame_length(rx);
            const auto now = Clock::now();
            if (!length) {
                if (now - last_byte < unknown_frame_quiet)
                    break;
                const Bytes frame = std::move(rx);
                rx.clear();
                handle_frame(frame, first_byte);
            } else if (*length != 0 && rx.size() >= *length) {
                const Bytes frame(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(*length));
                rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(*length));
                handle_frame(frame, first_byte);
                first_byte = Clock::now();
            } else {
                if (now - last_byte >= resync_quiet)
                    rx.clear();
                break;
            }
        }
        if (!send_due())
            return;
    }
}

bool Device::Impl::send_due() {
    constexpr auto precise_wait = std::chrono::milliseconds(2);
    while (!outgoing.empty() && outgoing.front().due - Clock::now() <= precise_wait) {
        if (!sleep_until(outgoing.front().due))
            return false;
        const Outgoing next = std::move(outgoing.front());
        outgoing.erase(outgoing.begin());
        std::unique_lock<std::mutex> lock(mutex);
        if (!next.raw)
            send_answer_locked(next.bytes, next.fault, lock);
        else if (wire) {
            wire->write(next.bytes.data(), next.bytes.size());
        }
    }
    return true;
}

Device::Impl::Reply Device::Impl::respond(const Bytes &frame) {
    Reply reply;
    if (!crc_ok(frame))
        return reply;

    Request request;
    request.address = frame[0];
    request.function = frame[1];
    if (request.function == fn_read || request.function == fn_write_single) {
        request.first_register = word_at(frame, 2);
        request.values = {word_at(frame, 4)};
    } else if (request.function == fn_write_multiple) {
        request.first_register = word_at(frame, 2);
        const std::size_t byte_count = frame[6];
        for (std::size_t i = 0; i + 1 < byte_count; i += 2)
            request.values.push_back(word_at(frame, 7 + i));
    }

    std::vector<Burst> &answers = reply.answers;
    int &hold_ms = reply.hold_ms;
    bool vanish_now = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!wire)
            return reply;
        // A device set to another speed takes every frame at this one for something and answers junk.
        const bool junk = options.junk_speed != 0 && line_at_locked(options.junk_speed);
        if (!junk && !heard_at_line_speed_locked())
            return reply;
        reply.line_fault = line.fault_for(request);
        if (reply.line_fault == FrameFault::lose_request)
            return reply;
        reply.taken = true;
        requests.push_back(request);
        if (requests.size() > log_limit)
            requests.pop_front();
        if (junk) {
            answers.push_back({line.junk(), options.latency_ms});
        } else if (addressed_locked(request.address)) {
            switch (fault) {
            case Fault::silent:
                break;
            case Fault::silent_after:
                if (answered_since_fault < fault_count) {
                    ++answered_since_fault;
                    answers = line_answers_locked(frame, request);
                }
                break;
            case Fault::vanish_after:
                if (answered_since_fault < fault_count) {
                    ++answered_since_fault;
                    answers = line_answers_locked(frame, request);
                } else {
                    vanish_now = true;
                }
                break;
            case Fault::exception: {
                Burst exception{frame::exception_answer(frame[0], frame[1], options.exception_code),
                                first_latency_locked(request.address)};
                answers.push_back(std::move(exception));
                break;
            }
            case Fault::bad_crc:
                answers = line_answers_locked(frame, request);
                for (Burst &burst : answers)
                    burst.bytes.back() ^= 0xFF;
                break;
            case Fault::late:
                answers = line_answers_locked(frame, request);
                hold_ms = options.late_ms;
                break;
            default:
                answers = line_answers_locked(frame, request);
                break;
            }
        }
    }

    if (on_request)
        on_request(request);

    if (vanish_now) {
        std::lock_guard<std::mutex> lock(mutex);
        vanish_requested = true;
        close_line_locked();
        reply.gone = true;
        reply.answers.clear();
    }
    return reply;
}

void Device::Impl::handle_frame(const Bytes &frame, Clock::time_point first_byte) {
    ++frames_seen;
    const Reply reply = respond(frame);
    if (!reply.taken || reply.gone)
        return;
    const LinePace pace(options.line_speed);

    // The pacing model: the request's bytes, t3.5, the device's working time, the answer's bytes, counted
    // from the request's first byte, and a request that came while the line was still in its silence after
    // the last answer starts after it.
    if (pace.active())
        first_byte = std::max(first_byte, line_free);
    auto line_end = first_byte + static_cast<std::int64_t>(frame.size()) * pace.byte_time;
    for (const Burst &burst : reply.answers) {
        auto answer_end = first_byte + static_cast<std::int64_t>(frame.size() + burst.bytes.size()) * pace.byte_time +
                          pace.t35 + std::chrono::milliseconds(burst.latency_ms);
        if (reply.hold_ms > 0)
            answer_end = std::max(answer_end, first_byte + std::chrono::milliseconds(reply.hold_ms));
        line_end = std::max(line_end, answer_end);
        // A USB adapter passes the answer on only when its latency timer next expires.
        const Outgoing out{adapter.release(answer_end), burst.bytes, reply.line_fault};
        queue_outgoing(out);
        const Bytes noise = line.noise_after();
        if (!noise.empty() && reply.line_fault != FrameFault::lose_answer)
            queue_outgoing({out.due + std::chrono::microseconds(line.noise_after_us()), noise, FrameFault::none, true});
    }
    if (pace.active())
        line_free = line_end + pace.t35;
}

// The answer as the line delivers it. A trickled answer goes a byte at a time until it is whole, or until
// the master sends again, as a real device gives up on an answer when the line turns.
void Device::Impl::send_answer_locked(const Bytes &answer, FrameFault frame_fault, std::unique_lock<std::mutex> &lock) {
    if (!wire)
        return;
    if (!line.trickles()) {
        const Bytes bytes = line.shaped(answer, frame_fault);
        wire->write(bytes.data(), bytes.size());
        return;
    }
    const Bytes bytes = Line::trickled(answer);
    const int gap_ms = line.trickle_ms();
    wire->write(bytes.data(), 3);
    for (std::size_t i = 3; i < bytes.size(); ++i) {
        const std::shared_ptr<LineEnd> end = wire;
        lock.unlock();
        io::Watched watched[2] = {{end->handle()}, {waker.handle()}};
        const int ready = io::wait_readable(watched, 2, gap_ms);
        lock.lock();
        if (ready != 0 || stopping || vanish_requested || !wire)
            return; // the master sent a request, or the device is being stopped
        wire->write(&bytes[i], 1);
    }
}

bool Device::Impl::heard_at_line_speed_locked() const {
    return options.listen_speed == 0 || line_at_locked(options.listen_speed);
}

bool Device::Impl::line_at_locked(int speed) const { return wire && wire->at_speed(speed); }

bool Device::Impl::addressed_locked(int request_address) const {
    if (request_address == broadcast_address)
        return false;
    return request_address == service_address ||
           std::any_of(units.begin(), units.end(), [&](const Unit &unit) { return unit.address == request_address; });
}

int Device::Impl::first_latency_locked(int request_address) const {
    int latency = -1;
    for (const Unit &unit : units)
        if (request_address == service_address || request_address == unit.address)
            latency = latency < 0 ? unit.latency_ms : std::min(latency, unit.latency_ms);
    return std::max(latency, 0);
}

// Units whose answers overlap on the line drive it together: where their bytes differ the receiver sees the
// bits of both (modelled as OR, from where the later one starts), and a shorter answer ends under a longer
// one. Two units at one address never keep in step, so their answers always garble; at 200 identical answers
// (the echo of a write) look like one. Answers that do not overlap arrive one after the other.
std::vector<Device::Impl::Burst> Device::Impl::line_answers_locked(const Bytes &frame, const Request &request) {
    struct Answer {
        Bytes bytes;
        int latency_ms;
    };
    std::vector<Answer> answers;
    for (Unit &unit : units)
        if (request.address == service_address || request.address == unit.address)
            answers.push_back({unit.answer(frame, request, fault), unit.latency_ms});
    std::stable_sort(answers.begin(), answers.end(),
                     [](const Answer &a, const Answer &b) { return a.latency_ms < b.latency_ms; });

    const LinePace pace(options.line_speed);
    const auto wire = [&](std::size_t bytes) { return static_cast<std::int64_t>(bytes) * pace.byte_time; };
    std::vector<Burst> bursts;
    bool collided = false;
    const auto close_burst = [&] {
        if (collided && line.junk_collisions())
            bursts.back().bytes = line.junk(bursts.back().bytes.size());
        else if (collided && crc_ok(bursts.back().bytes))
            bursts.back().bytes.back() ^= 0xFF; // a collision never passes for an answer
        collided = false;
    };
    for (Answer &answer : answers) {
        if (!bursts.empty()) {
            Burst &open = bursts.back();
            const auto since = std::chrono::milliseconds(answer.latency_ms - open.latency_ms);
            if (answer.latency_ms == open.latency_ms || since < wire(open.bytes.size())) {
                const std::size_t at = pace.active() ? static_cast<std::size_t>(since / pace.byte_time) : 0;
                collided = collided || line.junk_collisions() || request.address != service_address || at != 0 ||
                           answer.bytes != open.bytes;
                open.bytes.resize(std::max(open.bytes.size(), at + answer.bytes.size()));
                for (std::size_t i = 0; i < answer.bytes.size(); ++i)
                    open.bytes[at + i] |= answer.bytes[i];
                continue;
            }
            close_burst();
        }
        bursts.push_back({std::move(answer.bytes), answer.latency_ms});
    }
    if (!bursts.empty())
        close_burst();
    return bursts;
}

void Device::Impl::check_slot(int index) {
    if (index < 0 || index >= slot_count)
        throw std::out_of_range("slot " + std::to_string(index) + " is not 0.." + std::to_string(slot_count - 1));
}

Options device_start_options() {
    Options options;
    options.volume = 12;
    options.temperature = 25;
    options.log_limit = start_log_limit;
    return options;
}

Device::Device(Options options, LineKind line) : impl_(std::make_unique<Impl>(std::move(options), line)) {}

Device::~Device() = default;

const std::string &Device::port() const { return impl_->port_path; }

std::unique_ptr<LineEnd> Device::open_line() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
#ifndef _WIN32
    if (impl_->pty)
        return impl_->pty->open_master();
#endif
    if (impl_->peer)
        return std::move(impl_->peer);
    const auto why = impl_->wire ? std::errc::device_or_resource_busy : std::errc::no_such_device;
    throw std::system_error(std::make_error_code(why), "the simulated device's line");
}

#ifndef _WIN32
bool Device::terminal_settings(termios &settings) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->pty && impl_->pty->terminal_settings(settings);
}
#endif

std::vector<Request> Device::log() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return {impl_->requests.begin(), impl_->requests.end()};
}

void Device::clear_log() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->requests.clear();
}

void Device::set_fault(Fault fault, int count) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->fault = fault;
    impl_->fault_count = count;
    impl_->answered_since_fault = 0;
}

void Device::set_line_faults(LineFaults faults) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->line = Line(std::move(faults));
}

void Device::set_busy_polls(int polls) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (Unit &unit : impl_->units)
        unit.busy_polls = polls;
}

int Device::address() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->units.front().address;
}

std::uint16_t Device::reg(int address) const {
    if (address < 0 || address >= register_count)
        throw std::out_of_range("register " + std::to_string(address));
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->units.front().registers[static_cast<std::size_t>(address)];
}

void Device::set_reg(int address, std::uint16_t value) {
    if (address < 0 || address >= register_count)
        throw std::out_of_range("register " + std::to_string(address));
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->units.front().set_reg(address, value);
}

void Device::set_unit_reg(std::size_t unit, int address, std::uint16_t value) {
    if (address < 0 || address >= register_count)
        throw std::out_of_range("register " + std::to_string(address));
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->units.at(unit).set_reg(address, value);
}

std::optional<std::vector<std::uint8_t>> Device::slot(int index) const {
    Impl::check_slot(index);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->units.front().slots[static_cast<std::size_t>(index)];
}

void Device::set_slot(int index, std::vector<std::uint8_t> bytes) {
    Impl::check_slot(index);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->units.front().slots[static_cast<std::size_t>(index)] = std::move(bytes);
}

void Device::clear_slot(int index) {
    Impl::check_slot(index);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->units.front().slots[static_cast<std::size_t>(index)].reset();
}

void Device::set_slot_report(int index, std::array<std::uint16_t, 4> words) {
    Impl::check_slot(index);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->units.front().slot_reports[static_cast<std::size_t>(index)] = words;
}

Device::TransportAnswer Device::serve_pdu(std::uint8_t unit, const std::vector<std::uint8_t> &pdu) {
    Bytes frame(pdu.size() + 1);
    frame[0] = unit;
    std::copy(pdu.begin(), pdu.end(), frame.begin() + 1);
    append_crc(frame);
    TransportAnswer out;
    // Framed by its transport, the request is whole once it is complete enough to parse.
    const auto length = frame_length(frame);
    if (frame.size() < 4 || (length && *length != frame.size()))
        return out;
    const Impl::Reply reply = impl_->respond(frame);
    out.gone = reply.gone;
    // A gateway passes on the first answer it receives whole; a garbled one it drops.
    if (reply.answers.empty())
        return out;
    const Impl::Burst &first = reply.answers.front();
    out.hold = std::chrono::milliseconds(std::max(reply.hold_ms, first.latency_ms));
    if (crc_ok(first.bytes) && reply.line_fault == FrameFault::none)
        out.pdu.assign(first.bytes.begin() + 1, first.bytes.end() - 2);
    return out;
}

void Device::vanish() {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    if (!impl_->wire)
        return;
    impl_->vanish_requested = true;
    if (std::this_thread::get_id() == impl_->thread.get_id()) {
        impl_->close_line_locked();
        return;
    }
    impl_->wake();
    impl_->line_closed.wait(lock, [this] { return !impl_->wire; });
}

} // namespace tonalit::sim
